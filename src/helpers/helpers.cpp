/*
 * Parses IP addresses, resolves host names and defines the error categories for their failures. An
 * address is kept as 16 bytes, with IPv4 in its IPv6-mapped form, so both families share one
 * layout. LookupName tries ParseIp first and asks the resolver only for text that is not a literal
 * address. Its errors carry the helpers, resolver or system category, depending on which step
 * failed.
 */
#include "helpers/helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "text/address.h"

namespace helpers {

namespace {

class HelpersCategoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "helpers"; }
    std::string message(int ev) const override {
        switch (static_cast<Errc>(ev)) {
            case Errc::NoIpsDefined:
                return "no ips defined";
        }
        // Reached for a number that is no Errc value, since a code can be built from any int.
        return "unknown helpers error";
    }
};

class ResolverCategoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "resolver"; }
    std::string message(int ev) const override { return ::gai_strerror(ev); }
};

// Ten zero bytes and then ff ff: the form ::ffff:a.b.c.d.
bool isV4Mapped(const IpAddress::V6Bytes& b) {
    return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
           b[10] == 0xff && b[11] == 0xff;
}

std::string formatIp(const in_addr& v4) {
    std::array<std::uint8_t, 4> bytes{};
    // s_addr is in network byte order, so a plain copy already puts the first part of the address
    // first.
    std::memcpy(bytes.data(), &v4.s_addr, 4);
    return text::FormatIpv4(bytes);
}

std::string formatIp(const in6_addr& v6) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v6.s6_addr, 16);
    return text::FormatIpv6(bytes);
}

// A NUL-terminated copy for the C interfaces; nullopt when the text holds a NUL of its own.
std::optional<std::string> cString(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

const boost::system::error_category& HelpersCategory() {
    // Error codes refer to their category by address, so there must be one instance that outlives
    // them.
    static const HelpersCategoryImpl category;
    return category;
}

Error make_error_code(Errc e) {
    return Error(static_cast<int>(e), HelpersCategory());
}

const boost::system::error_category& ResolverCategory() {
    static const ResolverCategoryImpl category;
    return category;
}

// The zeroed bytes matter: the first ten must be 0 for IsV4 to recognise the mapped form.
IpAddress::IpAddress(const V4Bytes& v4) : bytes_{} {
    bytes_[10] = 0xff;
    bytes_[11] = 0xff;
    std::copy(v4.begin(), v4.end(), bytes_.begin() + 12);
}

// Delegates with an all-zero address to lay down the mapped prefix, then overwrites the last four
// bytes.
IpAddress::IpAddress(const in_addr& v4) : IpAddress(V4Bytes{}) {
    std::memcpy(bytes_.data() + 12, &v4.s_addr, 4);
}

IpAddress::IpAddress(const in6_addr& v6) {
    std::memcpy(bytes_.data(), v6.s6_addr, 16);
}

bool IpAddress::IsV4() const {
    return isV4Mapped(bytes_);
}

std::string IpAddress::ToString() const {
    return text::FormatIpv6(bytes_);
}

std::optional<IpAddress> ParseIp(std::string_view text) {
    std::optional<std::string> c = cString(text);
    if (!c) {
        return std::nullopt;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, c->c_str(), &v4) == 1) {
        return IpAddress(v4);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, c->c_str(), &v6) == 1) {
        return IpAddress(v6);
    }
    return std::nullopt;
}

Result<std::string> LookupName(std::string_view hostname) {
    if (std::optional<IpAddress> literal = ParseIp(hostname)) {
        return literal->ToString();
    }
    std::optional<std::string> name = cString(hostname);
    if (!name) {
        return Error(EAI_NONAME, ResolverCategory());
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, so each address comes back once.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name->c_str(), nullptr, &hints, &list);
    // Here rc only says that the cause is in errno, which must be read before another call can
    // change it.
    if (rc == EAI_SYSTEM) {
        return Error(errno, boost::system::system_category());
    }
    if (rc != 0) {
        return Error(rc, ResolverCategory());
    }
    // Starts as the failure, which stays when the list holds no IPv4 or IPv6 entry. Otherwise the
    // first such entry in the resolver's order wins. The loop is left with break, not return, so
    // that the list is still freed.
    Result<std::string> result = Error(Errc::NoIpsDefined);
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            result = formatIp(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
            break;
        }
        if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            result = formatIp(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
            break;
        }
    }
    ::freeaddrinfo(list);
    return result;
}

bool SliceContains(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace helpers
