#pragma once

// Pieces of the HTTP field grammar (RFC 9110) shared by the HTTP engine and the WebSocket
// handshake.

#include <string_view>

namespace helpers {

// tchar: a character of a token.
inline bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Optional white space: blank or tab.
inline bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Equal without regard to ASCII letter case.
inline bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace helpers
