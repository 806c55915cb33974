#include "http/headScreen.h"

#include <algorithm>
#include <cstring>

#include "helpers/token.h"
#include "text/ascii.h"

namespace http {
namespace {

using helpers::IsBlank;
using helpers::IsTokenChar;
using helpers::TrimBlanks;
using text::EqualFold;

constexpr std::string_view crlf = "\r\n";

}  // namespace

bool WellFormedTokenList(std::string_view value) {
    // Set after a token and cleared only by a comma; blanks leave it alone. So "a , b" passes,
    // while "a b" fails at 'b'. An empty value passes too.
    bool needComma = false;
    std::size_t i = 0;
    while (i < value.size()) {
        char c = value[i];
        if (IsBlank(c)) {
            ++i;
        } else if (c == ',') {
            needComma = false;
            ++i;
        } else if (IsTokenChar(c) && !needComma) {
            while (i < value.size() && IsTokenChar(value[i])) {
                ++i;
            }
            needComma = true;
        } else {
            return false;
        }
    }
    return true;
}

std::size_t HeadScreen::findCrlf(std::string_view text, std::size_t from) {
    const std::size_t start = std::min(std::max(from, scanned_), text.size());
    const std::size_t eol = text.find(crlf, start);
    if (eol == std::string_view::npos) {
        work_ += text.size() - start;
        // A CR as the last byte may begin the CRLF once the LF comes.
        scanned_ = text.empty() ? 0 : std::max(start, text.size()) - 1;
    } else {
        work_ += eol + crlf.size() - start;
        scanned_ = eol;
    }
    return eol;
}

void HeadScreen::Screen(char* data, std::size_t size) {
    std::string_view text(data, size);
    while (!done_) {
        if (!inFields_) {
            std::size_t eol = findCrlf(text, next_);
            if (eol == std::string_view::npos) {
                return;
            }
            next_ = eol + crlf.size();
            inFields_ = true;
            continue;
        }
        if (size - next_ < 2) {
            return;
        }
        if (data[next_] == '\r') {
            done_ = true;  // the empty line, or a bare CR the parser refuses
            return;
        }
        // A field ends at a CRLF not followed by a blank (obs-fold).
        std::size_t eol = findCrlf(text, next_);
        for (;;) {
            if (eol == std::string_view::npos || eol + crlf.size() >= size) {
                return;
            }
            if (!IsBlank(data[eol + crlf.size()])) {
                break;
            }
            eol = findCrlf(text, eol + crlf.size());
        }
        screenField(data + next_, eol - next_);
        ++fields_;
        next_ = eol + crlf.size();
    }
}

void HeadScreen::screenField(char* line, std::size_t size) {
    std::string_view text(line, size);
    work_ += size;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        done_ = true;  // the parser refuses the head here
        return;
    }
    std::string_view name = text.substr(0, colon);
    if (!EqualFold(name, "connection") && !EqualFold(name, "proxy-connection")) {
        return;
    }
    // The value as the parser builds it: each folded line trimmed, non-empty pieces joined.
    std::string value;
    std::string_view rest = text.substr(colon + 1);
    for (;;) {
        std::size_t eol = rest.find(crlf);
        std::string_view piece = TrimBlanks(rest.substr(0, eol));
        if (!piece.empty()) {
            if (!value.empty()) {
                value += ' ';
            }
            value += piece;
        }
        if (eol == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(eol + crlf.size());
    }
    if (WellFormedTokenList(value)) {
        return;
    }
    hidden_.push_back({std::string(name), std::move(value), fields_});
    std::memset(line, '~', name.size());
}

void HeadScreen::Restore(std::vector<std::pair<std::string, std::string>>& headers) {
    for (const Hidden& h : hidden_) {
        ++work_;
        if (h.field >= headers.size()) {
            continue;
        }
        auto& [name, value] = headers[h.field];
        // The line the parser read at that place is the screened one, as long as the two agree
        // on the lines; one that is not is left as it is.
        if (value == h.value && name.size() == h.name.size() &&
            name.find_first_not_of('~') == std::string::npos) {
            name = h.name;
        }
    }
}

}  // namespace http
