#include <optional>
#include <string>

#include "config/readers.h"
#include "config/text.h"

namespace config {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\f';
}

// The text with every invalid UTF-8 sequence replaced by U+FFFD, as a UTF-8 decoder reads it.
std::string decodeUtf8(std::string_view text) {
    // An invalid sequence advances by one byte, so a three-byte character cut to E2 82 becomes two
    // U+FFFD.
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Rune r = DecodeRune(text, pos);
        if (r.valid) {
            out.append(text.substr(pos, r.size));
        } else {
            AppendRune(out, 0xFFFD);
        }
        pos += r.size;
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Setting bit 0x20 folds upper case to lower, so F is read as f and gives 15.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        return (c | 0x20) - 'a' + 10;
    }
    return -1;
}

// Undoes the escapes of a key or value: \t \n \r \f, \uXXXX (UTF-16, pairs joined) and
// \c for any other c. Fails on a \u without four hexadecimal digits.
std::optional<std::string> unescape(std::string_view in) {
    std::string out;
    // A high surrogate waits here for its low half; 0 means none, which no high surrogate can
    // equal. Whatever comes next other than a low half turns it into U+FFFD.
    char32_t pendingHigh = 0;
    const auto flushHigh = [&] {
        if (pendingHigh != 0) {
            AppendRune(out, 0xFFFD);
            pendingHigh = 0;
        }
    };
    for (std::size_t i = 0; i < in.size();) {
        if (in[i] != '\\' || i + 1 == in.size()) {
            flushHigh();
            out.push_back(in[i++]);
            continue;
        }
        const char c = in[i + 1];
        i += 2;
        if (c != 'u') {
            flushHigh();
            switch (c) {
                case 't':
                    out.push_back('\t');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                default:
                    out.push_back(c);
            }
            continue;
        }
        char32_t unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = i < in.size() ? hexValue(in[i]) : -1;
            if (digit < 0) {
                return std::nullopt;
            }
            unit = unit * 16 + static_cast<char32_t>(digit);
            ++i;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF && pendingHigh != 0) {
            AppendRune(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
            pendingHigh = 0;
            continue;
        }
        flushHigh();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            pendingHigh = unit;
        } else {
            // A low half with no high one before it also arrives here, and AppendRune writes
            // U+FFFD for it.
            AppendRune(out, unit);
        }
    }
    flushHigh();
    return out;
}

}  // namespace

Result<Table> ParseProperties(std::string_view raw) {
    if (raw.starts_with("\xEF\xBB\xBF")) {
        raw.remove_prefix(3);
    }
    // The natural lines below are views into this string, so it must stay unchanged while they are
    // in use.
    const std::string text = decodeUtf8(raw);
    Table table;
    std::size_t pos = 0;
    std::size_t lineNumber = 0;
    const auto naturalLine = [&]() -> std::string_view {
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') {
            ++pos;
        }
        const std::string_view line(text.data() + start, pos - start);
        if (pos < text.size()) {
            // A \r\n pair counts as one line end, otherwise the line numbers in failures would run
            // ahead.
            pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
        }
        ++lineNumber;
        return line;
    };
    const auto skipBlanks = [](std::string_view line) {
        std::size_t i = 0;
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        return line.substr(i);
    };
    // An odd number of backslashes at the end of a natural line continues it on the next one.
    const auto continues = [](std::string_view line) {
        std::size_t n = 0;
        while (n < line.size() && line[line.size() - 1 - n] == '\\') {
            ++n;
        }
        return n % 2 == 1;
    };
    while (pos < text.size()) {
        std::string_view line = skipBlanks(naturalLine());
        // Taken after naturalLine has counted this line and before continuation lines raise the
        // count.
        const std::size_t firstLine = lineNumber;
        if (line.empty() || line[0] == '#' || line[0] == '!') {
            continue;
        }
        std::string logical;
        // Comment lines were dropped above, so a backslash cannot continue one, whereas a
        // continuation line that starts with # is data.
        while (continues(line)) {
            logical.append(line.substr(0, line.size() - 1));
            // A backslash on the last line has nothing to continue. Emptying line keeps the append
            // after the loop from adding its text a second time.
            if (pos >= text.size()) {
                line = {};
                break;
            }
            line = skipBlanks(naturalLine());
        }
        logical.append(line);

        // The key ends at the first unescaped separator: "=", ":" or white space; white space
        // and at most one "=" or ":" then lead to the value.
        std::size_t keyEnd = 0;
        bool escaped = false;
        bool separator = false;
        std::size_t valueStart = logical.size();
        // In "a\=b : c" the first = is escaped, so the raw key is a\=b and the value is c. A line
        // with no separator is all key, with an empty value.
        for (; keyEnd < logical.size(); ++keyEnd) {
            const char c = logical[keyEnd];
            if (!escaped && (c == '=' || c == ':')) {
                valueStart = keyEnd + 1;
                separator = true;
                break;
            }
            if (!escaped && isBlank(c)) {
                valueStart = keyEnd + 1;
                break;
            }
            escaped = c == '\\' && !escaped;
        }
        for (; valueStart < logical.size(); ++valueStart) {
            const char c = logical[valueStart];
            if (isBlank(c)) {
                continue;
            }
            // Only one = or : is skipped: "a = = b" has the value "= b". Blanks at the end of a
            // value are kept.
            if (!separator && (c == '=' || c == ':')) {
                separator = true;
                continue;
            }
            break;
        }
        // Unescaping has to follow the split, since an escaped separator would otherwise look like
        // a real one.
        auto key = unescape(std::string_view(logical).substr(0, keyEnd));
        auto value = unescape(std::string_view(logical).substr(valueStart));
        if (!key || !value) {
            return Failure{"line " + std::to_string(firstLine) + ": malformed \\uxxxx encoding"};
        }
        table.push_back({std::move(*key), Value{std::move(*value)}});
    }
    return table;
}

}  // namespace config
