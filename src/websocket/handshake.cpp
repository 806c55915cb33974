/*
 * Checks a client's upgrade headers and computes the value that proves the server understood them.
 * CheckHandshake stops at the first header that fails, so the error names the earliest problem;
 * when the checks pass, it hashes the client's key together with a fixed GUID. Calling
 * PrepareAcceptKey beforehand fills the same cached digest that later handshakes use.
 */
#include "websocket/handshake.h"

#include <openssl/evp.h>

#include "helpers/token.h"
#include "text/ascii.h"

namespace websocket {

namespace {

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

using helpers::IsBlank;
using helpers::IsTokenChar;
using text::EqualFold;

// Takes one token per turn: in "keep-alive, Upgrade" the first piece does not match, the comma is
// skipped and the second one does. Each turn either returns or moves past a comma, so the loop
// ends.
bool lineContainsToken(std::string_view line, std::string_view token) {
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && IsBlank(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && IsTokenChar(line[i])) {
            ++i;
        }
        const std::string_view piece = line.substr(start, i - start);
        // An empty piece, from an empty line, a leading or doubled comma or a non-token character,
        // ends the search even if a match follows: ", upgrade" gives false.
        if (piece.empty()) {
            return false;
        }
        while (i < line.size() && IsBlank(line[i])) {
            ++i;
        }
        if (i < line.size() && line[i] != ',') {
            return false;  // a token followed by something else ends the line
        }
        if (EqualFold(piece, token)) {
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

// The digest, fetched once: the implicit fetch behind EVP_sha1() looks the provider up on every
// call.
const EVP_MD* sha1() {
    // Initialized once, even when threads race to the first call. The fetched digest is never
    // freed, as it is used for the rest of the run; if the fetch fails, EVP_sha1() takes its
    // place.
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return fetched != nullptr ? fetched : EVP_sha1();
    }();
    return md;
}

std::string AcceptKey(std::string_view key) {
    // Keys of real clients are 24 characters; a longer one is hashed all the same.
    char small[128];
    std::string large;
    const char* input = small;
    // The GUID has 36 characters, so keys of up to 92 fit the stack buffer; a usual key needs 24 +
    // 36 = 60 and no allocation for the input.
    const std::size_t size = key.size() + acceptGuid.size();
    if (size <= sizeof small) {
        key.copy(small, key.size());
        acceptGuid.copy(small + key.size(), acceptGuid.size());
    } else {
        large.assign(key);
        large += acceptGuid;
        input = large.data();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    EVP_Digest(input, size, digest, &digestSize, sha1(), nullptr);
    // 20 bytes of digest give 28 characters of base64 and a terminating zero.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    // The returned count leaves out the terminating zero, so the string gets just the base64
    // characters.
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(digestSize));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

void PrepareAcceptKey() {
    (void)AcceptKey("dGhlIHNhbXBsZSBub25jZQ==");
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
    // Testing for an empty list first keeps front() valid. When the header is repeated, the first
    // value is used.
    if (keys.empty() || keys.front().empty()) {
        return Errc::MissingKey;
    }
    return AcceptKey(keys.front());
}

}  // namespace websocket
