/*
 * Builds the two header lines that sign a hook request: the time as decimal text, and the
 * lowercase hex HMAC-SHA256 of that text, a dot and the body. The caller passes the time in, and
 * one string of it goes into both the signed bytes and the header, so the two cannot differ. The
 * HMAC implementation is shared between calls, while each call makes and frees its own context.
 */
#include "callback/hookSignature.h"

#include <chrono>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace callback {

namespace {

constexpr std::string_view timestampName = "Switchboard-Timestamp: ";
constexpr std::string_view signatureName = "Switchboard-Signature: v1=";

// HMAC's implementation, fetched once: fetching is a look-up in OpenSSL's provider tables.
EVP_MAC* hmac() {
    // A null from a failed fetch is kept as well: later calls do not try again.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

}  // namespace

std::array<std::string, 2> SignatureHeaders(std::string_view key, std::int64_t unixSeconds,
                                            std::string_view body) {
    const std::string timestamp = std::to_string(unixSeconds);
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    EVP_MAC_CTX* ctx = hmac() != nullptr ? EVP_MAC_CTX_new(hmac()) : nullptr;
    // A writable array, since the parameter constructor takes a non-const char*; size 0 makes it
    // measure the string itself.
    char sha256[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256, 0),
        OSSL_PARAM_construct_end(),
    };
    // The steps stop at the first failure. Time 1700000000 with body "hi" signs "1700000000.hi";
    // an empty body still leaves the dot.
    const bool signedOk =
        ctx != nullptr &&
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) ==
            1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(timestamp.data()),
                       timestamp.size()) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>("."), 1) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size()) ==
            1 &&
        EVP_MAC_final(ctx, digest, &length, sizeof digest) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!signedOk) {
        // Only a broken crypto library gets here; an unsigned or wrongly signed POST would
        // pass for the server's.
        std::abort();
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::array<std::string, 2> lines;
    lines[0].reserve(timestampName.size() + timestamp.size());
    lines[0].append(timestampName).append(timestamp);
    lines[1].reserve(signatureName.size() + 2 * length);
    lines[1].append(signatureName);
    for (std::size_t i = 0; i < length; ++i) {
        // High half first, always two digits: byte 0x05 gives "05".
        lines[1].push_back(hex[digest[i] >> 4]);
        lines[1].push_back(hex[digest[i] & 0xf]);
    }
    return lines;
}

std::int64_t UnixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace callback
