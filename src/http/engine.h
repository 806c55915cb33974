#pragma once

// The HTTP engine: route groups, connection time limits, listening and serving.
// Engine's members are defined in http/engine.cpp, the two layers in http/layers.cpp and
// Serve in http/server.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/mode.h"
#include "rendezvous/loops.h"
#include "tls/session.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace http {

namespace detail {
struct Core;
}  // namespace detail

class Engine;

// A path prefix with its chain of layers. A group's chain is a copy of its parent's chain at
// the moment the group is made; a route's chain is its group's chain followed by its handler.
class RouterGroup {
public:
    // Relative paths are joined to the group's path with one "/"; "" is the group's own path.
    [[nodiscard]] RouterGroup Group(std::string_view relativePath) const;
    void Use(NamedHandler layer);

    // Registers a route (set-up only). Throws std::invalid_argument for a route registered
    // twice or two parameter names at the same place.
    void Handle(std::string_view method, std::string_view relativePath, NamedHandler handler);
    void GET(std::string_view relativePath, NamedHandler handler);
    void POST(std::string_view relativePath, NamedHandler handler);
    void DELETE(std::string_view relativePath, NamedHandler handler);
    void PATCH(std::string_view relativePath, NamedHandler handler);

    const std::string& BasePath() const { return base_; }
    std::size_t ChainSize() const { return chain_.size(); }

protected:
    RouterGroup(Engine* engine, std::string base, std::vector<NamedHandler> chain);

    Engine* engine_;
    std::string base_;
    std::vector<NamedHandler> chain_;
};

// Time limits of an HTTP connection, far beyond what a real client needs. A connection taken
// over by a handler (a WebSocket) keeps none of them.
struct ConnectionLimits {
    // A request head, counted from its first byte: then 408 and the connection closes.
    std::chrono::milliseconds head = std::chrono::seconds(30);
    // Between two bytes of a body: then 408 and the connection closes.
    std::chrono::milliseconds bodyIdle = std::chrono::seconds(60);
    // Without progress while writing an answer: the write fails, the connection closes.
    std::chrono::milliseconds writeIdle = std::chrono::seconds(60);
    // An open connection without a request: closed without an answer.
    std::chrono::milliseconds keepAliveIdle = std::chrono::seconds(300);
};

struct EngineOptions {
    Mode mode = CurrentMode();
    int outFd = 1;  // access log and debug lines
    int errFd = 2;  // recovery records and the serving error line
    ConnectionLimits limits{};
    // Access-log and debug lines as JSON objects, one a line, without colour.
    bool jsonLines = false;
    // Set: every connection speaks TLS with this context, from its first byte.
    tls::Context tls = nullptr;
};

// The HTTP engine: route table, fallback, listener and request workers. Set up on one thread
// before Serve; the tables are only read while serving.
class Engine : public RouterGroup {
public:
    // Prints the debug-mode creation warning.
    explicit Engine(EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Appends a layer to the base chain, with which every later group, route and the fallback
    // chain begin.
    void Use(NamedHandler layer);
    // The handler run, after the base chain, for a request that matches no route (status 404
    // already set). Defaults to EndpointNotFound(). The fallback chain is made when Serve
    // starts: the base chain as it is then, followed by this handler.
    void NoRoute(NamedHandler handler);
    // Route parameters whose values the access log, redirect line and recovery record mask.
    void SetMaskedParams(std::vector<std::string> names);

    // One access-log line per request on the out fd; colour when that fd is a terminal and TERM
    // is not "dumb" (decided now) and the lines are not JSON.
    NamedHandler AccessLogLayer() const;
    // Catches a fault of any later layer or handler: record on the err fd, 500 or, for a broken
    // connection, a private error; aborts the chain.
    NamedHandler RecoveryLayer() const;

    // Opens the listener on ":PORT" (all local addresses, dual-stack where IPv6 exists).
    // Returns the listener's error text, empty on success.
    [[nodiscard]] std::string Listen(std::string_view address);
    // The bound port after a successful Listen (useful with ":0").
    std::uint16_t Port() const { return port_; }

    // Runs every loop on a thread of its own (loop 0 on the calling one) until the listener
    // fails and returns its error text; returns "" when the loops are stopped from outside.
    // Accepted connections go to the loops in turn and stay on theirs.
    std::string Serve(rendezvous::Loops& loops);

    // From any thread, while serving: every request whose head is read from now on is answered
    // 503 {"type":"ERR","message":"Shutting down"} through the base chain (so it is logged like
    // any other), and its connection is closed after the answer. New connections are still
    // accepted, so a client gets that answer rather than a refused connection. Requests already
    // under way go on.
    void RefuseNewRequests();
    // Requests under way (read and not yet answered or taken over), from any thread.
    [[nodiscard]] std::int64_t RequestsInFlight() const;

private:
    friend class RouterGroup;
    void addRoute(std::string method, std::string pattern, std::vector<NamedHandler> chain);

    std::unique_ptr<detail::Core> core_;
    NamedHandler noRoute_;
    std::string address_;
    std::string listenError_;
    int listenFd_ = -1;
    bool listenV6_ = false;
    std::uint16_t port_ = 0;
};

// The fallback reply: 404 {"type":"ERR","message":"Endpoint not found"}.
NamedHandler EndpointNotFound();
// The reply once new requests are refused: 503 {"type":"ERR","message":"Shutting down"},
// "Connection: close".
NamedHandler ShuttingDown();

}  // namespace http
