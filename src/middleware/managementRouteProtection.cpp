#include "middleware/managementRouteProtection.h"

#include <algorithm>
#include <memory>

#include "http/context.h"
#include "logger/logger.h"
#include "models/response.h"

namespace middleware {

namespace net = boost::asio;

using logger::Log;

namespace {

// The per-request check, as the log names it.
constexpr std::string_view checkName = "func1";

net::awaitable<void> protect(std::shared_ptr<const AllowedHosts> allowed, http::Context& ctx) {
    Log.Debug(checkName, logger::Escaped{ctx.Host()});
    // The peer is the TCP remote address; forwarding headers play no part.
    std::optional<helpers::IpAddress> peer = helpers::ParseIp(ctx.RemoteIp());
    bool hostAllowed = helpers::SliceContains(allowed->entries, ctx.Host());
    bool peerAllowed = peer && std::find(allowed->addresses.begin(), allowed->addresses.end(),
                                         *peer) != allowed->addresses.end();
    if (!hostAllowed || !peerAllowed) {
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

http::NamedHandler NewManagementRouteProtection(const std::vector<std::string>& allowedHostnames,
                                                std::int64_t port) {
    auto allowed = std::make_shared<const AllowedHosts>(BuildAllowedHosts(allowedHostnames, port));
    std::string line = "[";
    for (std::size_t i = 0; i < allowed->entries.size(); ++i) {
        if (i) {
            line += ' ';
        }
        line += allowed->entries[i];
    }
    line += ']';
    Log.Debug("NewManagementRouteProtection", line);
    return {"middleware.NewManagementRouteProtection.func1",
            [allowed](http::Context& ctx) { return protect(allowed, ctx); }};
}

}  // namespace middleware
