#pragma once

// Hook URLs as the hook client uses them: parsed once with libcurl's URL parser and shared by
// every post to them, the request head of the client's own writer, the target of a redirect and
// whether an address is this machine's.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <sys/socket.h>

#include "callback/hookAdmission.h"

namespace callback {

inline constexpr const char* HookUserAgent = "Switchboard-Hook/1.0";

// Distinct hook URLs remembered, at most, by each posting thread (as usable) and by the hook
// thread (parsed); a full memory starts again empty.
inline constexpr std::size_t RememberedUrls = 1024;

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// What the client's own writer needs of a plain http:// URL to a literal address: where to
// connect and the request head up to the body's length, the same bytes libcurl would write.
struct OwnTarget {
    sockaddr_storage address{};
    socklen_t addressSize = 0;
    // "POST <target> HTTP/1.1\r\nHost: ...\r\n...Accept-Encoding: gzip\r\n": what every post
    // to the URL shares, before its signature lines and Content-Length.
    std::string head;
};

// A usable hook URL, parsed once and shared read-only by every transfer to it. HookUrl::own
// is set exactly when target is.
struct ParsedUrl : HookUrl {
    CurlUrlPtr handle;
    std::optional<OwnTarget> target;
};

// The parsed form of a job's URL: every HookJob the hook thread admits carries one.
inline const ParsedUrl& UrlOf(const HookJob& job) {
    return static_cast<const ParsedUrl&>(*job.url);
}

// Parses a hook URL strictly: a scheme is required (no guessing from the host name), spaces and
// control bytes are refused, and only http and https are accepted. Null when unusable. With
// OWN, the URL's own writer target is set when it has one.
[[nodiscard]] std::shared_ptr<ParsedUrl> ParseHookUrl(const std::string& text, bool own = false);

// Whether text is a usable hook URL; the URLs this thread found usable before are not parsed
// again.
[[nodiscard]] bool UsableHookUrl(const std::string& text);

// "scheme://host:port" of a URL, the host in lower case; empty when it has no host.
[[nodiscard]] std::string OriginOf(CURLU* url);

// Follows a redirect answered to JOB on HOST: the next request goes to LOCATION resolved
// against the request's URL as libcurl resolves it, to libcurl; 301, 302 and 303 turn the POST
// into a GET without body, other redirects repeat it with its body. A redirect to another
// scheme, host or port than the hook URL's ends the post's signing. A post out of redirects, or
// with a location that does not parse, fails.
void FollowRedirect(HookJob job, HookHost& host, int status, const std::string& location,
                    HookAdmission& admission, HookAdmission::Starter& starter,
                    HookClock::time_point now);

[[nodiscard]] std::optional<Endpoint> EndpointOf(const char* text, int port);
[[nodiscard]] Endpoint EndpointOf(const sockaddr_storage& address);

// Whether a connection to address stays on this machine: loopback, the unspecified address
// (which reaches local listeners) or an address of one of its interfaces, read anew each time
// since interfaces come and go.
[[nodiscard]] bool LocalAddress(const Endpoint& e);

}  // namespace callback
