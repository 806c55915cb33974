#include "websocket/handshake.h"

#include <openssl/evp.h>

namespace websocket {

namespace {

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// RFC 9110 tchar.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool lineContainsToken(std::string_view line, std::string_view token) {
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && isTokenChar(line[i])) {
            ++i;
        }
        const std::string_view piece = line.substr(start, i - start);
        if (piece.empty()) {
            return false;
        }
        while (i < line.size() && isBlank(line[i])) {
            ++i;
        }
        if (i < line.size() && line[i] != ',') {
            return false;  // a token followed by something else ends the line
        }
        if (equalFold(piece, token)) {
            return true;
        }
        if (i == line.size()) {
            return false;
        }
        ++i;  // the comma
    }
}

}  // namespace

bool HeaderContainsToken(const std::vector<std::string_view>& lines, std::string_view token) {
    for (const auto line : lines) {
        if (lineContainsToken(line, token)) {
            return true;
        }
    }
    return false;
}

std::string AcceptKey(std::string_view key) {
    std::string input(key);
    input += acceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_Digest(input.data(), input.size(), digest, &digestSize, EVP_sha1(), nullptr);
    // 20 bytes of digest give 28 characters of base64 and a terminating zero.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestSize));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

Result<std::string> CheckHandshake(const HeaderLookup& headers) {
    if (!HeaderContainsToken(headers("Connection"), "upgrade")) {
        return Errc::BadConnectionHeader;
    }
    if (!HeaderContainsToken(headers("Upgrade"), "websocket")) {
        return Errc::BadUpgradeHeader;
    }
    if (!HeaderContainsToken(headers("Sec-Websocket-Version"), "13")) {
        return Errc::BadVersion;
    }
    const auto keys = headers("Sec-Websocket-Key");
    if (keys.empty() || keys.front().empty()) {
        return Errc::MissingKey;
    }
    return AcceptKey(keys.front());
}

}  // namespace websocket
