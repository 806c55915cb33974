/*
 * Builds the engine's tables, opens its listening socket and keeps the count of requests being
 * served. Routes registered on any group pass through Handle to Engine::addRoute, which fills the
 * router and the pattern list in Core; the engine is itself the group at "/". Each route gets its
 * own copy of the group's chain, so layers must be added before the routes and subgroups that need
 * them. To stop, RefuseNewRequests comes first and RequestsInFlight is read afterwards, as the
 * count could otherwise grow again.
 */
#include "http/engine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/context.h"
#include "http/core.h"
#include "http/path.h"
#include "text/ascii.h"

namespace http {
namespace {

// Ensures one slash at the joint: "/api" and "/x" become "/api/" and "x", then "/api/x". An empty
// relative path returns base as it is, without cleaning.
std::string joinPath(std::string_view base, std::string_view relative) {
    if (relative.empty()) {
        return std::string(base);
    }
    std::string joined(base);
    if (joined.empty() || joined.back() != '/') {
        joined += '/';
    }
    if (relative.front() == '/') {
        relative.remove_prefix(1);
    }
    joined += relative;
    return CleanPath(joined);
}

std::string systemReason(int err) {
    return text::LowerFirst(std::strerror(err));
}

net::awaitable<void> endpointNotFound(Context& ctx) {
    co_await ctx.JSON(404, R"({"type":"ERR","message":"Endpoint not found"})");
}

net::awaitable<void> shuttingDown(Context& ctx) {
    // Must come before JSON, which sends the headers along with the body.
    ctx.SetHeader("Connection", "close");
    co_await ctx.JSON(503, R"({"type":"ERR","message":"Shutting down"})");
}

}  // namespace

// The engine is not owned: a group must not be used after its engine is gone.
RouterGroup::RouterGroup(Engine* engine, std::string base, std::vector<NamedHandler> chain)
    : engine_(engine), base_(std::move(base)), chain_(std::move(chain)) {}

// The new group starts with a copy of the layers added so far; later Use calls on either group do
// not reach the other.
RouterGroup RouterGroup::Group(std::string_view relativePath) const {
    return RouterGroup(engine_, joinPath(base_, relativePath), chain_);
}

void RouterGroup::Use(NamedHandler layer) {
    chain_.push_back(std::move(layer));
}

void RouterGroup::Handle(std::string_view method, std::string_view relativePath,
                         NamedHandler handler) {
    std::vector<NamedHandler> chain = chain_;
    // The handler goes last, behind the layers; addRoute relies on this when it takes the name
    // from chain.back().
    chain.push_back(std::move(handler));
    engine_->addRoute(std::string(method), joinPath(base_, relativePath), std::move(chain));
}

void RouterGroup::GET(std::string_view path, NamedHandler h) {
    Handle("GET", path, std::move(h));
}
void RouterGroup::POST(std::string_view path, NamedHandler h) {
    Handle("POST", path, std::move(h));
}
void RouterGroup::DELETE(std::string_view path, NamedHandler h) {
    Handle("DELETE", path, std::move(h));
}
void RouterGroup::PATCH(std::string_view path, NamedHandler h) {
    Handle("PATCH", path, std::move(h));
}

NamedHandler EndpointNotFound() {
    return {"http.EndpointNotFound", endpointNotFound};
}

NamedHandler ShuttingDown() {
    return {"http.ShuttingDown", shuttingDown};
}

void detail::Admission::Prepare(std::size_t loops) {
    counts_ = std::make_unique<Count[]>(loops);
    // Published after the array exists, so a thread that reads a nonzero number of loops also
    // finds the counts, which start at zero.
    loops_.store(loops);
}

bool detail::Admission::Admit(std::size_t loop) const {
    // Counting comes before the look at the flag. In the reverse order a request could see the
    // flag clear, the stop could set it and sum to zero, and the request would then start
    // uncounted. The default sequentially consistent operations are part of this, so weaker memory
    // orders would break it. loop must be below the number given to Prepare.
    counts_[loop].n.fetch_add(1);
    if (refusing_.load()) {
        // A refused request is counted for a moment, so InFlight may briefly report one too many.
        counts_[loop].n.fetch_sub(1);
        return false;
    }
    return true;
}

// Call once for each Admit that returned true; a refused one has already taken its count back.
void detail::Admission::Done(std::size_t loop) const {
    counts_[loop].n.fetch_sub(1);
}

std::int64_t detail::Admission::InFlight() const {
    std::int64_t sum = 0;
    // Before Prepare this is zero, so the null array is not touched and the sum is 0. The counts
    // are read one after another, not as a snapshot.
    const std::size_t loops = loops_.load();
    for (std::size_t i = 0; i < loops; ++i) {
        sum += counts_[i].n.load();
    }
    return sum;
}

void Engine::RefuseNewRequests() {
    // There is no way back: the flag is never cleared again.
    core_->admission.Refuse();
}

std::int64_t Engine::RequestsInFlight() const {
    return core_->admission.InFlight();
}

Engine::Engine(EngineOptions options)
    : RouterGroup(this, "/", {})
    , core_(std::make_unique<detail::Core>())
    , noRoute_(EndpointNotFound()) {
    // Mode, descriptor and line format are set before the first Debug call because DebugTo reads
    // them. Outside debug mode the lines below print nothing. The base group was given this before
    // core_ existed, which works because its constructor only stores the pointer.
    core_->mode = options.mode;
    core_->outFd = options.outFd;
    core_->errFd = options.errFd;
    core_->jsonLines = options.jsonLines;
    core_->limits = options.limits;
    core_->tls = std::move(options.tls);
    core_->Debug("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.");
    core_->Debug(" - using env:\texport SWITCHBOARD_MODE=release");
    core_->Debug(" - using code:\thttp::SetMode(http::Mode::Release)");
    core_->Debug("");
}

Engine::~Engine() {
    // A negative value means that no listening socket is held.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
}

void Engine::Use(NamedHandler layer) {
    RouterGroup::Use(std::move(layer));
}

void Engine::NoRoute(NamedHandler handler) {
    noRoute_ = std::move(handler);
}

void Engine::SetMaskedParams(std::vector<std::string> names) {
    // The names are looked up when a path is masked, not when a route is added, so this may come
    // before or after the routes. It must come before serving, since workers read the list without
    // a lock.
    core_->maskedParams = std::move(names);
}

void Engine::addRoute(std::string method, std::string pattern, std::vector<NamedHandler> chain) {
    char line[512];
    // Formatted first, because the strings and the chain are moved into the Route below. Text
    // beyond 511 characters is cut, and the handler count includes the layers.
    std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%zu handlers)", method.c_str(),
                  pattern.c_str(), chain.back().name.c_str(), chain.size());
    // One pattern may serve several methods; it is kept once so that masking does not try it
    // repeatedly.
    if (std::find(core_->patterns.begin(), core_->patterns.end(), pattern) ==
        core_->patterns.end()) {
        core_->patterns.push_back(pattern);
    }
    core_->router.Add(Route{std::move(method), std::move(pattern), std::move(chain)});
    core_->Debug(line);
}

// Returns an empty string on success, otherwise the reason, which is also kept in listenError_.
std::string Engine::Listen(std::string_view address) {
    address_ = std::string(address);
    listenError_.clear();
    auto fail = [&](std::string reason) {
        listenError_ = "listen tcp " + address_ + ": " + reason;
        return listenError_;
    };
    if (listenFd_ >= 0) {
        return fail("already listening");
    }
    if (address.empty() || address.front() != ':') {
        return fail("missing port in address");
    }
    std::string_view digits = address.substr(1);
    long port = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The end check refuses trailing characters as in ":80a", and ":-1" parses but fails the range
    // test. ":0" passes and lets the system choose a free port.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 0 ||
        port > 65535) {
        return fail("invalid port");
    }
    // Returns the descriptor, -1 when the socket could not be made or -2 when it could not be
    // bound; the caller needs the difference for the IPv4 retry and the message.
    auto openAndBind = [&](bool v6, int& err) -> int {
        int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = errno;
            return -1;
        }
        // SO_REUSEADDR lets a restarted server bind while connections of the previous run are
        // still in TIME_WAIT. IPV6_V6ONLY is switched off so that one socket also takes IPv4
        // clients, seen as mapped addresses.
        int on = 1, off = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int rc;
        if (v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_addr = in6addr_any;
            sa.sin6_port = htons(static_cast<std::uint16_t>(port));
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_ANY);
            sa.sin_port = htons(static_cast<std::uint16_t>(port));
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        if (rc < 0) {
            // Saved before close, which may change errno.
            err = errno;
            ::close(fd);
            return -2;
        }
        return fd;
    };
    int err = 0;
    listenV6_ = true;
    int fd = openAndBind(true, err);
    // No IPv6 on this host: every IPv4 address alone.
    if ((fd == -1 && (err == EAFNOSUPPORT || err == EPROTONOSUPPORT)) ||
        (fd == -2 && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT))) {
        // Other failures, such as a port already in use, are reported without a retry. From here
        // on err holds the outcome of the IPv4 attempt.
        listenV6_ = false;
        fd = openAndBind(false, err);
    }
    if (fd < 0) {
        return fail(std::string(fd == -1 ? "socket: " : "bind: ") + systemReason(err));
    }
    if (::listen(fd, SOMAXCONN) < 0) {
        err = errno;
        ::close(fd);
        return fail("listen: " + systemReason(err));
    }
    // Large enough for either family. The port is read back from the socket because with ":0" only
    // the system knows it.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Stored only once everything has succeeded, so after a failure Listen can be called again.
    listenFd_ = fd;
    return {};
}

}  // namespace http
