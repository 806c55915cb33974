#include "callback/hookUrl.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "text/ascii.h"

namespace callback {

namespace {

struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

CurlText urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) {
        return nullptr;
    }
    return CurlText(text);
}

// The connect address and request head of a URL the client's own writer can post to: http,
// a literal IPv4 or IPv6 address without zone, no user name or password. The head carries
// what libcurl writes for this client's settings, in its order: request line with the path
// and query (the fragment is never sent), Host with the port unless it is 80, User-Agent,
// Accept-Encoding; each post adds its signature lines, if any, and Content-Length.
std::optional<OwnTarget> ownTarget(CURLU* url) {
    const CurlText scheme = urlPart(url, CURLUPART_SCHEME);
    if (!scheme || std::string_view(scheme.get()) != "http" || urlPart(url, CURLUPART_USER) ||
        urlPart(url, CURLUPART_PASSWORD) || urlPart(url, CURLUPART_OPTIONS) ||
        urlPart(url, CURLUPART_ZONEID)) {
        return std::nullopt;
    }
    const CurlText host = urlPart(url, CURLUPART_HOST);
    const CurlText port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const CurlText path = urlPart(url, CURLUPART_PATH, CURLU_URLENCODE);
    if (!host || !port || !path) {
        return std::nullopt;
    }
    const CurlText query = urlPart(url, CURLUPART_QUERY);
    char* end = nullptr;
    const unsigned long portNumber = std::strtoul(port.get(), &end, 10);
    if (*end != '\0' || portNumber == 0 || portNumber > 65535) {
        return std::nullopt;
    }
    OwnTarget t;
    const std::string_view name(host.get());
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&t.address);
        inet_pton(AF_INET, host.get(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(portNumber));
        t.addressSize = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.address);
               name.size() > 2 && name.front() == '[' && name.back() == ']' &&
               inet_pton(AF_INET6, std::string(name.substr(1, name.size() - 2)).c_str(),
                         &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(portNumber));
        t.addressSize = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;  // a name to resolve: libcurl resolves and caches it
    }
    std::string& h = t.head;
    h.append("POST ").append(path.get());
    if (query) {
        h.append("?").append(query.get());
    }
    h.append(" HTTP/1.1\r\nHost: ").append(name);
    if (portNumber != 80) {
        h.append(":").append(port.get());
    }
    h.append("\r\nUser-Agent: ").append(HookUserAgent);
    h.append("\r\nAccept-Encoding: gzip\r\n");
    return t;
}

}  // namespace

std::string OriginOf(CURLU* url) {
    const CurlText scheme = urlPart(url, CURLUPART_SCHEME);
    const CurlText name = urlPart(url, CURLUPART_HOST);
    const CurlText port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !name || !port) {
        return {};
    }
    std::string origin;
    origin.append(scheme.get()).append("://").append(name.get()).append(":").append(port.get());
    return text::ToLower(std::move(origin));
}

std::shared_ptr<ParsedUrl> ParseHookUrl(const std::string& text, bool own) {
    if (text.empty()) {
        return nullptr;
    }
    CurlUrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    const CurlText scheme = urlPart(url.get(), CURLUPART_SCHEME);
    if (!scheme) {
        return nullptr;
    }
    const std::string_view s(scheme.get());
    if (s != "http" && s != "https") {
        return nullptr;
    }
    auto parsed = std::make_shared<ParsedUrl>();
    parsed->host = OriginOf(url.get());
    if (parsed->host.empty()) {
        return nullptr;
    }
    if (own) {
        parsed->target = ownTarget(url.get());
        parsed->own = parsed->target.has_value();
    }
    parsed->handle = std::move(url);
    return parsed;
}

bool UsableHookUrl(const std::string& text) {
    thread_local std::unordered_set<std::string> usable;
    if (usable.contains(text)) {
        return true;
    }
    if (!ParseHookUrl(text)) {
        return false;
    }
    if (usable.size() >= RememberedUrls) {
        usable.clear();
    }
    usable.insert(text);
    return true;
}

void FollowRedirect(HookJob job, HookHost& host, int status, const std::string& location,
                    HookAdmission& admission, HookAdmission::Starter& starter,
                    HookClock::time_point now) {
    if (job.redirectsLeft <= 0) {
        admission.Finish(std::move(job), false);
        return;
    }
    const ParsedUrl& from = UrlOf(job);
    auto next = std::make_shared<ParsedUrl>();
    next->handle.reset(curl_url_dup(from.handle.get()));
    if (!next->handle || curl_url_set(next->handle.get(), CURLUPART_URL, location.c_str(),
                                      CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        admission.Finish(std::move(job), false);
        return;
    }
    next->host = host.key;
    if (!job.origin && from.target) {
        job.origin = EndpointOf(from.target->address);
    }
    if (job.signing && OriginOf(next->handle.get()) != host.key) {
        job.signing = false;
    }
    job.get = job.get || status == 301 || status == 302 || status == 303;
    job.redirectsLeft -= 1;
    job.url = std::move(next);
    starter.Start(std::move(job), host, now);
}

std::optional<Endpoint> EndpointOf(const char* text, int port) {
    Endpoint e;
    e.port = port;
    in_addr v4{};
    if (inet_pton(AF_INET6, text, e.address.data()) == 1) {
        return e;
    }
    if (inet_pton(AF_INET, text, &v4) != 1) {
        return std::nullopt;
    }
    e.address[10] = 0xff;
    e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, &v4, 4);
    return e;
}

Endpoint EndpointOf(const sockaddr_storage& address) {
    Endpoint e;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        e.address[10] = 0xff;
        e.address[11] = 0xff;
        std::memcpy(e.address.data() + 12, &v4.sin_addr, 4);
        e.port = ntohs(v4.sin_port);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(e.address.data(), &v6.sin6_addr, 16);
        e.port = ntohs(v6.sin6_port);
    }
    return e;
}

bool LocalAddress(const Endpoint& e) {
    static constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const unsigned char* a = e.address.data();
    if (std::equal(mapped.begin(), mapped.end(), a)) {
        if (a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0)) {
            return true;
        }
    } else if (std::all_of(a, a + 15, [](unsigned char b) { return b == 0; }) && a[15] <= 1) {
        return true;  // :: and ::1
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return true;  // unknown: treated as local, so no redirect reaches this host unchecked
    }
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr ||
            (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) {
            continue;
        }
        sockaddr_storage address{};
        std::memcpy(&address, i->ifa_addr,
                    i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        found = EndpointOf(address).address == e.address;
    }
    ::freeifaddrs(list);
    return found;
}

}  // namespace callback
