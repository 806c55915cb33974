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

// s without the blanks (OWS) around it.
inline std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace helpers
