/*
 * Builds a handler that runs before the management routes and either passes a request on or
 * answers it with 403. Set-up resolves the configured names once into a Protection record, which
 * the handler then shares read-only with each request. Per request, protect runs the host and peer
 * check first and the key check second, and calls the next handler only when neither refuses. With
 * no allow-list and an empty key, every request passes.
 */
#include "middleware/managementRouteProtection.h"

#include <algorithm>
#include <memory>

#include "http/context.h"
#include "logger/logger.h"
#include "models/response.h"
#include "text/ascii.h"

namespace middleware {

namespace net = boost::asio;

using logger::Log;

namespace {

// The per-request check, as the log names it.
constexpr std::string_view checkName = "func1";

// The checks one layer makes, fixed at set-up.
struct Protection {
    std::optional<AllowedHosts> hosts;  // the allow-list, when it is on
    std::string key;                    // the management key; empty when none is asked for
};

// Both halves must hold, though they need not come from the same configured name. A peer address
// that does not parse counts as not allowed.
bool hostsAdmit(const AllowedHosts& allowed, const http::Context& ctx) {
    // The peer is the TCP remote address; forwarding headers play no part.
    std::optional<helpers::IpAddress> peer = helpers::ParseIp(ctx.RemoteIp());
    bool hostAllowed = helpers::SliceContains(allowed.entries, ctx.Host());
    bool peerAllowed = peer && std::find(allowed.addresses.begin(), allowed.addresses.end(),
                                         *peer) != allowed.addresses.end();
    return hostAllowed && peerAllowed;
}

// The pointer is taken by value so that the coroutine frame keeps the settings alive across its
// suspensions; ctx is only a reference and must outlive the coroutine.
net::awaitable<void> protect(std::shared_ptr<const Protection> protection, http::Context& ctx) {
    bool admitted = true;
    if (protection->hosts) {
        Log.Debug(checkName, logger::Escaped{ctx.Host()});
        admitted = hostsAdmit(*protection->hosts, ctx);
    }
    // A request the allow-list refused skips this check, so a valid key cannot make up for a wrong
    // host.
    if (admitted && !protection->key.empty()) {
        admitted = CarriesKey(ctx.Header("Authorization"), protection->key);
    }
    if (!admitted) {
        ctx.Abort();
        std::string body = models::ResponseJSON({"err", "Unauthorized"});
        co_await ctx.JSON(403, std::move(body));
        co_return;
    }
    co_await ctx.Next();
}

}  // namespace

AllowedHosts BuildAllowedHosts(const std::vector<std::string>& hostnames, std::int64_t port) {
    AllowedHosts allowed;
    std::string portText = std::to_string(port);
    for (const std::string& name : hostnames) {
        auto address = helpers::LookupName(name);
        if (!address) {
            continue;
        }
        allowed.entries.push_back(*address);
        allowed.entries.push_back(name);
        allowed.entries.push_back(*address + ":" + portText);
        allowed.entries.push_back(name + ":" + portText);
        if (auto ip = helpers::ParseIp(*address)) {
            allowed.addresses.push_back(*ip);
        }
    }
    return allowed;
}

bool SameKey(std::string_view presented, std::string_view key) {
    // An empty key matches nothing, not even an empty value, and the return keeps the modulo below
    // from dividing by zero.
    if (key.empty()) {
        return false;
    }
    // Every byte presented is compared, with the key repeated under it; the accumulator is
    // volatile so that no early exit can be made of the loop.
    volatile unsigned char differ = presented.size() == key.size() ? 0 : 1;
    // Bits are only ever added to the accumulator: "abab" against the key "ab" matches at each
    // byte, yet stays 1 from the length difference.
    for (std::size_t i = 0; i < presented.size(); ++i) {
        differ = differ | static_cast<unsigned char>(presented[i] ^ key[i % key.size()]);
    }
    return differ == 0;
}

bool CarriesKey(std::string_view authorization, std::string_view key) {
    constexpr std::string_view scheme = "Bearer";
    // The length test comes first because the last test reads the character just after the scheme.
    if (authorization.size() <= scheme.size() ||
        !text::EqualFold(authorization.substr(0, scheme.size()), scheme) ||
        authorization[scheme.size()] != ' ') {
        return false;
    }
    std::string_view credentials = authorization.substr(scheme.size());
    // With only spaces left, the search returns npos and the minimum clamps it to the whole
    // length, leaving empty credentials, which SameKey refuses.
    credentials.remove_prefix(std::min(credentials.find_first_not_of(' '), credentials.size()));
    return SameKey(credentials, key);
}

http::NamedHandler NewManagementRouteProtection(const std::optional<HostCheck>& hosts,
                                                std::string managementKey) {
    auto protection = std::make_shared<Protection>();
    if (hosts) {
        protection->hosts = BuildAllowedHosts(hosts->allowedHostnames, hosts->port);
        std::string line = "[";
        for (std::size_t i = 0; i < protection->hosts->entries.size(); ++i) {
            if (i) {
                line += ' ';
            }
            line += protection->hosts->entries[i];
        }
        line += ']';
        Log.Debug("NewManagementRouteProtection", line);
    }
    protection->key = std::move(managementKey);
    return {"middleware.NewManagementRouteProtection.func1",
            [protection = std::shared_ptr<const Protection>(std::move(protection))](
                http::Context& ctx) { return protect(protection, ctx); }};
}

http::NamedHandler NewManagementRouteProtection(const std::vector<std::string>& allowedHostnames,
                                                std::int64_t port) {
    return NewManagementRouteProtection(HostCheck{allowedHostnames, port}, std::string());
}

}  // namespace middleware
