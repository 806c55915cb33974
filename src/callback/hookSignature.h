#pragma once

// The signature of a hook POST, by which a receiver that holds the same key tells the server's
// POSTs from forged or replayed ones.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace callback {

// The two header lines (without their line ends) that sign a request carrying BODY, written at
// UNIXSECONDS: "Switchboard-Timestamp: T" and "Switchboard-Signature: v1=HEX", where HEX is the
// lower-case hexadecimal HMAC-SHA256 under KEY of T, "." and BODY. KEY must not be empty.
[[nodiscard]] std::array<std::string, 2> SignatureHeaders(std::string_view key,
                                                          std::int64_t unixSeconds,
                                                          std::string_view body);

// Seconds since the Unix epoch now, as the timestamp of a POST written now.
[[nodiscard]] std::int64_t UnixSecondsNow();

}  // namespace callback
