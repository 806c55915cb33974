#include "http/headScreen.h"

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

std::string hiddenName(std::size_t length) {
    return std::string(length, '~');
}

}  // namespace

bool WellFormedTokenList(std::string_view value) {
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

void HeadScreen::Screen(char* data, std::size_t size) {
    std::string_view text(data, size);
    while (!done_) {
        if (!inFields_) {
            std::size_t eol = text.find(crlf, next_);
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
        std::size_t eol = text.find(crlf, next_);
        for (;;) {
            if (eol == std::string_view::npos || eol + crlf.size() >= size) {
                return;
            }
            if (!IsBlank(data[eol + crlf.size()])) {
                break;
            }
            eol = text.find(crlf, eol + crlf.size());
        }
        screenField(data + next_, eol - next_);
        next_ = eol + crlf.size();
    }
}

void HeadScreen::screenField(char* line, std::size_t size) {
    std::string_view text(line, size);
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
    hidden_.push_back({std::string(name), std::move(value)});
    std::memset(line, '~', name.size());
}

void HeadScreen::Restore(std::vector<std::pair<std::string, std::string>>& headers) const {
    std::vector<bool> used(hidden_.size(), false);
    for (auto& [name, value] : headers) {
        for (std::size_t i = 0; i < hidden_.size(); ++i) {
            if (!used[i] && value == hidden_[i].value &&
                name == hiddenName(hidden_[i].name.size())) {
                name = hidden_[i].name;
                used[i] = true;
                break;
            }
        }
    }
}

}  // namespace http
