#pragma once

// Host-name lookup, list membership and IP addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <netinet/in.h>

namespace helpers {

template <class T>
using Result = boost::system::result<T>;
using Error = boost::system::error_code;

// Failures of LookupName that are not the resolver's own.
enum class Errc { NoIpsDefined = 1 };
const boost::system::error_category& HelpersCategory();
Error make_error_code(Errc e);
// The resolver's EAI_* codes; the message is gai_strerror's text.
const boost::system::error_category& ResolverCategory();

// An IPv4 or IPv6 address. IPv4 is held in its IPv4-mapped IPv6 form, so an IPv4 address and the
// same address seen as ::ffff:a.b.c.d compare equal.
class IpAddress {
public:
    using V4Bytes = std::array<std::uint8_t, 4>;
    using V6Bytes = std::array<std::uint8_t, 16>;

    explicit IpAddress(const V4Bytes& v4);
    explicit IpAddress(const V6Bytes& v6) : bytes_(v6) {}
    explicit IpAddress(const in_addr& v4);
    explicit IpAddress(const in6_addr& v6);

    bool IsV4() const;  // also true for an IPv4-mapped IPv6 address
    const V6Bytes& Bytes() const { return bytes_; }
    // Dotted decimal for IPv4 (mapped included), RFC 5952 text for IPv6 (text::FormatIpv6).
    std::string ToString() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;

private:
    V6Bytes bytes_;
};

// Parses a literal address: dotted decimal IPv4, or IPv6 text (no brackets, no zone).
std::optional<IpAddress> ParseIp(std::string_view text);

// The first address of hostname, in the system resolver's order, as text (text::FormatIpv4 and
// text::FormatIpv6). A literal address yields itself without a lookup. Blocks the calling thread
// for the lookup.
[[nodiscard]] Result<std::string> LookupName(std::string_view hostname);

// True when some entry has exactly the bytes of text.
bool SliceContains(const std::vector<std::string>& list, std::string_view text);

}  // namespace helpers

template <>
struct boost::system::is_error_code_enum<helpers::Errc> : std::true_type {};
