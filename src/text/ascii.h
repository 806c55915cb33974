#pragma once

// ASCII letter case: the lower-case first letter of system messages, case-free comparison.

#include <string>
#include <string_view>

namespace text {

// An ASCII letter in lower case; every other byte as it is.
constexpr char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal without regard to ASCII letter case; other bytes compare exactly.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// Every ASCII letter of text in lower case.
std::string ToLower(std::string text);

// A system's message as it stands after a colon: its first letter, when an ASCII capital, in
// lower case ("Connection refused" becomes "connection refused"); the rest as it is.
std::string LowerFirst(std::string text);

}  // namespace text
