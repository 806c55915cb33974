#pragma once

// The server side of the opening handshake, without any I/O: the request check, the
// accept value and the pieces of the refusal answer.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "websocket/errors.h"

namespace websocket {

// All values (one per header line) of the request header `name`, matched without regard
// to letter case; empty when the request has none.
using HeaderLookup = std::function<std::vector<std::string_view>(std::string_view name)>;

// Checks a GET request's upgrade headers. On success gives the Sec-WebSocket-Accept value;
// on failure the request is to be refused with the answer below.
[[nodiscard]] Result<std::string> CheckHandshake(const HeaderLookup& headers);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string AcceptKey(std::string_view key);

// Loads the digest and the crypto library's start-up state now, at start-up, so the first
// handshake does not pay for it (about 2 MiB of the library's pages become resident then).
void PrepareAcceptKey();

// True when one of `lines`, split at commas (blanks and tabs around the pieces ignored),
// yields a piece equal to `token` without regard to ASCII case. A line is read only up
// to its first piece that is not a token followed by a comma or the end of the line.
bool HeaderContainsToken(const std::vector<std::string_view>& lines, std::string_view token);

// The refusal: an ordinary HTTP answer.
inline constexpr int RefusalStatus = 400;
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> RefusalHeaders{{
    {"Sec-Websocket-Version", "13"},
    {"Content-Type", "text/plain; charset=utf-8"},
    {"X-Content-Type-Options", "nosniff"},
}};
inline constexpr std::string_view RefusalBody = "Bad Request\n";

}  // namespace websocket
