#pragma once

// Text forms of IP addresses, as log lines and error texts show them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace text {

// Dotted decimal of 4 bytes in network order.
std::string FormatIpv4(std::span<const std::uint8_t, 4> bytes);

// The RFC 5952 form of 16 bytes in network order: lower-case hex groups without leading zeros,
// the longest run of two or more zero groups written "::" (the first one on a tie), a single zero
// group written "0". An IPv4-mapped address (::ffff:a.b.c.d) is written as its dotted IPv4
// address; every other address, IPv4-compatible ones (::a.b.c.d) included, in hex groups.
std::string FormatIpv6(std::span<const std::uint8_t, 16> bytes);

// "IP:port" for the network error texts: IPv4 dotted, IPv6 in the form above inside brackets
// (with "%zone" when given), an IPv4-mapped IPv6 address as IPv4 without brackets.
// `addr` holds 4 or 16 bytes in network order; other sizes give ":port".
std::string FormatHostPort(std::span<const std::uint8_t> addr, std::uint16_t port,
                           std::string_view zone = {});

}  // namespace text
