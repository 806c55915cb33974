#pragma once

// The "IP:port" text of a connection's ends, as the network error messages show it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace websocket {

// "IP:port" for the network error texts: IPv4 dotted, IPv6 in the RFC 5952 form inside
// brackets (with "%zone" when given), an IPv4-mapped IPv6 address as IPv4.
// `addr` holds 4 or 16 bytes in network order.
std::string FormatHostPort(std::span<const std::uint8_t> addr, std::uint16_t port,
                           std::string_view zone = {});

}  // namespace websocket
