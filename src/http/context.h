#pragma once

// The request as the engine read it, and the context every layer and handler works on.
// Context's members that touch the connection (Next, JSON, Write, TakeConnection) are defined
// in http/server.cpp, beside the socket code; the others in http/context.cpp.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "http/router.h"

namespace http {

namespace detail {
struct Connection;
struct Core;
}  // namespace detail

struct TakenConnection;  // http/takenConnection.h

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the server read for one request.
struct Request {
    std::string method;
    std::string target;     // the request target as received
    std::string path;       // percent-decoded, not cleaned
    std::string rawQuery;   // without the "?"
    std::string host;       // Host header, or the host of an absolute target
    unsigned version = 11;  // 10 or 11
    HeaderList headers;     // in the order received, names as received
    std::string body;
    std::string remoteIp;  // IPv4-mapped addresses shown as IPv4
    std::uint16_t remotePort = 0;
};

// One request's context. It belongs to the request worker serving the request and lives until
// the request's chain has returned: no layer, handler or worker may keep it after that.
class Context {
public:
    Context(const detail::Core& core, detail::Connection* conn, Request request);
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The request.
    const std::string& Method() const { return req_.method; }
    const std::string& Path() const { return req_.path; }
    const std::string& RawQuery() const { return req_.rawQuery; }
    const std::string& Host() const { return req_.host; }
    const std::string& Target() const { return req_.target; }
    const HeaderList& Headers() const { return req_.headers; }
    // First value of a header (name compared without regard to case); empty when absent.
    std::string_view Header(std::string_view name) const;
    // Every value of a header, in the order received.
    std::vector<std::string_view> HeaderValues(std::string_view name) const;
    // The whole body. The engine reads it when the chain reaches the route's handler, so the
    // layers in front of the handler, the fallback and redirects never wait for it.
    const std::string& Body() const { return req_.body; }
    std::string TakeBody() { return std::move(req_.body); }
    // The request announced a body (Content-Length above 0, or chunked) that the engine has not
    // read: in front of the handler, or in a handler that reads none (NamedHandler::readsBody).
    bool UnreadBody() const;
    const std::string& RemoteIp() const { return req_.remoteIp; }
    std::uint16_t RemotePort() const { return req_.remotePort; }

    // Route parameter; empty when the route has none of that name.
    std::string_view Param(std::string_view name) const;
    // First query value of name (form decoding); def only when the name is absent.
    std::string Query(std::string_view name, std::string_view def = {}) const;

    // Runs the rest of the chain; it does not run again afterwards.
    net::awaitable<void> Next();
    void Abort() { index_ = AbortIndex; }
    bool IsAborted() const { return index_ >= AbortIndex; }

    // Status to send: <= 0 or unchanged does nothing; after the status was sent the new value is
    // recorded (the access log shows it) but the client keeps what it got.
    void Status(int code);
    int StatusCode() const { return status_; }
    // Whether the status line and headers have been sent.
    bool Written() const { return written_; }
    std::size_t BytesWritten() const { return bytesWritten_; }

    // Replaces a response header (name without regard to case); an empty value removes it.
    // Content-Length and Date are the server's own.
    void SetHeader(std::string_view name, std::string_view value);
    std::string_view ResponseHeader(std::string_view name) const;

    // JSON reply of an already serialised value. 1xx, 204 and 304 go without a body. A write
    // failure is thrown as boost::system::system_error.
    net::awaitable<void> JSON(int status, std::string json);
    // Sends the status line, the headers and body as the whole answer (Content-Length framed).
    // Throws boost::system::system_error on a write failure and std::logic_error when the answer
    // was already sent. Does nothing once the connection was taken.
    net::awaitable<void> Write(std::string body);

    // Private errors, shown by the access log.
    void AddError(std::string text) { errors_.push_back(std::move(text)); }
    const std::vector<std::string>& Errors() const { return errors_; }

    // Hands the TCP connection over (e.g. to a WebSocket endpoint), with the bytes already read
    // beyond this request. The engine then never touches it again and writes no answer.
    TakenConnection TakeConnection();
    bool Taken() const { return taken_; }

    // The body could not be read when the chain reached the handler (cut short, too large, too
    // slow or malformed): the handler did not run, and the engine answers or closes on its own,
    // as for a request it cannot parse, so the request gets no access-log line.
    bool BodyFailed() const { return bodyFailed_; }

    // The path as the engine's outputs show it: token parameters masked, "?" and the raw query.
    std::string LogPath() const;
    // The request head as received (request line and headers, CRLF-ended), tokens masked in
    // the request line and every Authorization value replaced by "*".
    std::string RequestHead() const;
    // Handler names of the chain from the one running now back to position `outer`.
    std::vector<std::string> RunningHandlers(std::ptrdiff_t outer) const;
    // Index of the running layer or handler in the chain.
    std::ptrdiff_t Position() const { return index_; }
    const detail::Core& Engine() const { return core_; }

private:
    friend struct detail::Connection;
    static constexpr std::ptrdiff_t AbortIndex = std::numeric_limits<std::ptrdiff_t>::max() / 2;

    // Set by the server when the request has been matched.
    void route(const Route* route, Params params);
    void fallback(const Chain* chain);
    std::optional<std::string> maskedPath() const;

    const detail::Core& core_;
    detail::Connection* conn_;
    Request req_;
    const Route* route_ = nullptr;
    const Chain* chain_ = nullptr;
    std::string cleaned_;  // the cleaned path, once the request was matched
    Params params_;
    std::ptrdiff_t index_ = -1;  // before the first layer
    int status_ = 200;
    bool written_ = false;
    bool taken_ = false;
    bool bodyFailed_ = false;
    std::size_t bytesWritten_ = 0;
    HeaderList responseHeaders_;
    std::vector<std::string> errors_;
};

}  // namespace http
