#include "helpers/helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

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
        return "unknown helpers error";
    }
};

class ResolverCategoryImpl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "resolver"; }
    std::string message(int ev) const override { return ::gai_strerror(ev); }
};

constexpr char hexDigits[] = "0123456789abcdef";

bool isV4Mapped(const IpAddress::V6Bytes& b) {
    return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
           b[10] == 0xff && b[11] == 0xff;
}

std::string formatV4(const std::uint8_t* b) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            out.push_back('.');
        }
        out.append(std::to_string(b[i]));
    }
    return out;
}

std::string formatV6(const IpAddress::V6Bytes& b) {
    if (isV4Mapped(b)) {
        return formatV4(b.data() + 12);
    }
    std::array<unsigned, 8> groups{};
    for (int i = 0; i < 8; ++i) {
        groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    }
    // The longest run of two or more zero groups; the first one wins a tie.
    int bestStart = -1;
    int bestLen = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out.append("::");
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out.push_back(':');
        }
        unsigned g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (g >> shift) & 0xf;
            if (digit != 0 || started || shift == 0) {
                out.push_back(hexDigits[digit]);
                started = true;
            }
        }
    }
    return out;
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

IpAddress::IpAddress(const V4Bytes& v4) : bytes_{} {
    bytes_[10] = 0xff;
    bytes_[11] = 0xff;
    std::copy(v4.begin(), v4.end(), bytes_.begin() + 12);
}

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
    return formatV6(bytes_);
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

std::string FormatIp(const in_addr& v4) {
    return formatV4(reinterpret_cast<const std::uint8_t*>(&v4.s_addr));
}

std::string FormatIp(const in6_addr& v6) {
    return IpAddress(v6).ToString();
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
    if (rc == EAI_SYSTEM) {
        return Error(errno, boost::system::system_category());
    }
    if (rc != 0) {
        return Error(rc, ResolverCategory());
    }
    Result<std::string> result = Error(Errc::NoIpsDefined);
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            result = FormatIp(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
            break;
        }
        if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            result = FormatIp(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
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
