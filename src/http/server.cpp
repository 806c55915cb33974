// The listener, the request workers and the context's network side: the one translation unit
// with Asio sockets and Beast's parser. Besides its own connection code it defines Engine::Serve
// (http/engine.h) and the members of Context that touch the connection, declared in
// http/context.h: Next, JSON, Write and TakeConnection.
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include "http/context.h"
#include "http/core.h"
#include "http/engine.h"
#include "http/headRules.h"
#include "http/headScreen.h"
#include "http/output.h"
#include "http/path.h"
#include "http/takenConnection.h"
#include "logger/logger.h"
#include "metrics/counters.h"
#include "rendezvous/loops.h"
#include "text/ascii.h"
#include "tls/transport.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace detail {

// Unparsed bytes held per connection, at most: a whole head plus room for the next read.
inline constexpr std::size_t ReadBufferLimit = 64 * 1024 + 16 * 1024;

using Clock = std::chrono::steady_clock;

// Cancels the pending operations of a connection's socket once its deadline has passed. The
// timer is moved only when a deadline comes earlier than the one it waits for; a later deadline
// is taken up when the timer fires, so a request on a kept-alive connection costs no timer
// operation. Runs on the connection's loop, as its request worker does.
class Watchdog {
public:
    // Nothing is allocated or armed until the first deadline: a request that arrives whole and
    // is answered at once never touches the timer.
    explicit Watchdog(tcp::socket& socket) : timer_(socket.get_executor()), socket_(&socket) {}
    ~Watchdog() {
        if (state_) {
            state_->owner = nullptr;
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void Set(Clock::time_point deadline) {
        if (!state_) {
            state_ = std::make_shared<State>();
            state_->owner = this;
            state_->socket = socket_;
        }
        state_->deadline = deadline;
        state_->expired = false;
        if (!state_->waiting || deadline < timer_.expiry()) {
            wait(deadline);
        }
    }
    void Clear() {
        if (state_) {
            state_->deadline = Clock::time_point::max();
            state_->expired = false;
        }
    }
    // The deadline passed; what was pending on the socket was cancelled.
    bool Expired() const { return state_ && state_->expired; }

private:
    // Shared with the pending wait, which may complete after the watchdog is gone.
    struct State {
        Watchdog* owner = nullptr;
        tcp::socket* socket = nullptr;
        Clock::time_point deadline = Clock::time_point::max();
        std::uint64_t current = 0;  // the wait whose completion counts
        bool waiting = false;
        bool expired = false;
    };

    void wait(Clock::time_point at) {
        timer_.expires_at(at);  // a pending wait completes as cancelled and no longer counts
        std::uint64_t id = ++state_->current;
        state_->waiting = true;
        timer_.async_wait([state = state_, id](error_code ec) { fired(*state, id, ec); });
    }
    static void fired(State& s, std::uint64_t id, error_code ec) {
        if (ec || s.owner == nullptr || id != s.current) {
            return;
        }
        s.waiting = false;
        if (s.deadline == Clock::time_point::max()) {
            return;
        }
        if (Clock::now() < s.deadline) {
            s.owner->wait(s.deadline);
            return;
        }
        s.expired = true;
        error_code ignored;
        s.socket->cancel(ignored);
    }

    net::steady_timer timer_;
    tcp::socket* socket_;
    std::shared_ptr<State> state_;
};

// Parses one request straight into what handlers see: the request line into strings, each header
// line into the list, the body into a string. Beast's parser keeps the framing rules (request
// line and field syntax, Content-Length, chunked coding, limits, keep-alive).
class Parser : public bhttp::basic_parser<true> {
public:
    std::string method;
    std::string target;
    int version = 11;
    HeaderList headers;
    std::string body;

private:
    void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText,
                         int v, error_code&) override {
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = v;
        headers.reserve(16);
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       error_code&) override {
        headers.emplace_back(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (length) {
            if (*length > body.max_size()) {
                ec = bhttp::error::buffer_overflow;
                return;
            }
            body.reserve(static_cast<std::size_t>(*length));
        }
    }
    std::size_t on_body_impl(beast::string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
        body.append(data.data(), data.size());
        return data.size();
    }
    void on_finish_impl(error_code&) override {}
};

// One accepted connection, owned by its request worker (on the connection's loop) until a
// handler takes the socket over.
struct Connection {
    Connection(tcp::socket s, const tcp::endpoint& peer)
        : socket(std::move(s)), remote(peer), watchdog(socket) {}

    // The local end, asked of the socket the first time it is needed (a take-over): a request
    // answered by the engine never needs it.
    const tcp::endpoint& Local() {
        if (!local) {
            error_code ec;
            local = socket.local_endpoint(ec);
        }
        return *local;
    }

    // Reads and writes through the TLS session, if any, or the socket.
    tls::Transport Transport() { return {socket, tls.get()}; }

    tcp::socket socket;
    tls::Session tls;      // null on a plain listener
    tcp::endpoint remote;  // as accept gave it
    std::optional<tcp::endpoint> local;
    std::string remoteIp;  // remote's address as requests show it
    // Bounded: the parser never refuses an over-long chunk-size line, chunk extension or
    // trailer, so without a bound one connection could grow its buffer without end. A request
    // that needs more fails with buffer_overflow and is answered 400.
    beast::flat_buffer buffer{ReadBufferLimit};
    Watchdog watchdog;
    bool timedOut = false;  // the last read or write ran out of time
    // The request being served. Its body stays unread until the chain reaches the handler.
    std::optional<Parser> parser;
    HeadScreen screen;
    bool bodyPending = false;     // a body was announced and is not read (yet)
    bool expectContinue = false;  // answer 100 Continue before reading the body
    int bodyRefusal = 0;          // the engine's answer when the body failed; 0: none
    bool keepAlive = true;
    bool head = false;  // HEAD request: headers and Content-Length, no body
    unsigned version = 11;
    bool broken = false;   // a write failed; nothing more is sent
    bool fresh = true;     // no request has been read yet
    bool admitted = true;  // the request is served; false: refused, the engine is stopping
    std::size_t loop = 0;  // index of the loop the connection lives on

    // Matches the request and runs its chain, or redirects; sends the status if nothing was.
    static net::awaitable<void> Dispatch(const Core& core, Connection& conn, Context& ctx);
    // Reads the announced body into the request, after 100 Continue when the client asked for
    // it. False when it cannot be read; bodyRefusal then says how the engine answers.
    static net::awaitable<bool> ReadBody(const Core& core, Connection& conn, Context& ctx);
};

}  // namespace detail

namespace {

constexpr auto token = net::as_tuple(net::use_awaitable);
constexpr std::uint32_t headLimit = 64 * 1024;
constexpr std::uint64_t bodyLimit = 64ull * 1024 * 1024;

// The Date value of answers, formatted once a second on each thread.
const std::string& httpDate() {
    thread_local std::time_t formattedAt = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != formattedAt) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        text.assign(buf, n);
        formattedAt = now;
    }
    return text;
}

std::string_view reasonPhrase(int status) {
    std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (status == 413) {
        return "Content Too Large";
    }
    return reason == "<unknown-status>" ? std::string_view() : reason;
}

bool bodiless(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool skippedHeader(std::string_view name) {
    for (std::string_view own : {"Content-Length", "Date", "Connection", "Transfer-Encoding"}) {
        if (text::EqualFold(name, own)) {
            return true;
        }
    }
    return false;
}

void appendNumber(std::string& out, std::uint64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    out.append(digits, end);
}

void appendStatusLine(std::string& out, int status) {
    out += "HTTP/1.1 ";
    appendNumber(out, static_cast<std::uint64_t>(status));
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\n";
}

std::string statusLine(int status) {
    std::string line;
    appendStatusLine(line, status);
    return line;
}

std::string_view connectionLine(const detail::Connection& conn) {
    if (!conn.keepAlive) {
        return "Connection: close\r\n";
    }
    return conn.version == 10 ? "Connection: keep-alive\r\n" : "";
}

// A wait that the watchdog cancelled ran out of time.
error_code timedOutIfExpired(detail::Connection& conn, error_code ec) {
    if (ec == net::error::operation_aborted && conn.watchdog.Expired()) {
        conn.timedOut = true;
        return net::error::timed_out;
    }
    return ec;
}

// Waits for what a TLS step wants, within the connection's deadline. A deadline that passed
// while the wait was already done cancelled nothing, so it is checked after the wait as well:
// the step is never retried, and nothing waited for again, once the time is up.
net::awaitable<error_code> tlsWaitInTime(detail::Connection& conn, tls::Want want) {
    error_code ec = co_await tls::Wait(conn.socket, want);
    if (!ec && conn.watchdog.Expired()) {
        conn.timedOut = true;
        co_return net::error::timed_out;
    }
    co_return timedOutIfExpired(conn, ec);
}

// One read into the connection's buffer, given up when the connection's deadline passes.
net::awaitable<error_code> readSome(detail::Connection& conn) {
    if (conn.watchdog.Expired()) {
        conn.timedOut = true;
        co_return net::error::timed_out;
    }
    std::size_t size = beast::read_size(conn.buffer, 64 * 1024);
    if (size == 0) {
        co_return bhttp::error::buffer_overflow;
    }
    tls::Transport transport = conn.Transport();
    if (transport.Secure()) {
        // Records may hold more than one read's worth: the session is read until it waits.
        for (;;) {
            error_code ec;
            tls::Want want = tls::Want::Nothing;
            const std::size_t n =
                transport.ReadSome(conn.buffer.prepare(size).data(), size, ec, want);
            if (!ec) {
                conn.buffer.commit(n);
                co_return ec;
            }
            if (want != tls::Want::Nothing) {
                ec = co_await tlsWaitInTime(conn, want);
            }
            if (ec) {
                co_return ec;
            }
        }
    }
    auto [ec, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(size), token);
    conn.buffer.commit(n);
    co_return timedOutIfExpired(conn, ec);
}

// Writes all of buffers through the connection's TLS session, in one coalesced buffer so that
// the records are as few and as full as the answer allows.
template <class Buffers>
net::awaitable<error_code> writeAllTls(const detail::Core& core, detail::Connection& conn,
                                       const Buffers& buffers) {
    std::string flat(beast::buffer_bytes(buffers), '\0');
    net::buffer_copy(net::buffer(flat), buffers);
    tls::Transport transport = conn.Transport();
    const std::string_view rest(flat);
    std::size_t done = 0;
    error_code ec;
    while (!ec && done < flat.size()) {
        tls::Want want = tls::Want::Nothing;
        done += transport.WriteSome(rest.substr(done), ec, want);
        if (ec && want != tls::Want::Nothing) {
            conn.watchdog.Set(detail::Clock::now() + core.limits.writeIdle);
            ec = co_await tlsWaitInTime(conn, want);
        }
    }
    conn.watchdog.Clear();
    co_return ec;
}

// Writes all of buffers, failing with timed_out after the write limit without progress. What
// fits the socket's send buffer, most answers, goes out at once without a deadline.
template <class Buffers>
net::awaitable<error_code> writeAll(const detail::Core& core, detail::Connection& conn,
                                    const Buffers& buffers) {
    if (conn.Transport().Secure()) {
        co_return co_await writeAllTls(core, conn, buffers);
    }
    error_code ec;
    std::size_t sent = conn.socket.write_some(buffers, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
    }
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    while (!ec && beast::buffer_bytes(rest) > 0) {
        conn.watchdog.Set(detail::Clock::now() + core.limits.writeIdle);
        auto [wEc, n] = co_await conn.socket.async_write_some(rest, token);
        rest.consume(n);
        ec = timedOutIfExpired(conn, wEc);
    }
    conn.watchdog.Clear();
    co_return ec;
}

// Lets a client that is still sending see the answer before the connection goes: shut the
// sending side, read and drop what comes for a second at most, then close.
net::awaitable<void> lingeringClose(tcp::socket socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    net::steady_timer timer(shared->get_executor());
    timer.expires_after(std::chrono::seconds(1));
    // The wait's handler holds its own reference: it may run after this frame is gone.
    timer.async_wait([shared](error_code ec) {
        if (!ec) {
            error_code ignore;
            shared->close(ignore);
        }
    });
    std::array<char, 16 * 1024> scratch;
    std::size_t total = 0;
    while (total < 4 * bodyLimit / 64) {
        auto [ec, n] = co_await shared->async_read_some(net::buffer(scratch), token);
        if (ec) {
            break;
        }
        total += n;
    }
    timer.cancel();
    shared->close(ignored);
}

// The same for a connection of the engine's: a TLS peer is told of the close first.
net::awaitable<void> lingeringClose(detail::Connection& conn) {
    conn.Transport().CloseNotify();
    co_await lingeringClose(std::move(conn.socket));
}

net::awaitable<void> closeConnection(detail::Connection& conn) {
    error_code ec;
    if (conn.buffer.size() > 0 || conn.socket.available(ec) > 0) {
        co_await lingeringClose(conn);
        co_return;
    }
    conn.Transport().CloseNotify();
    conn.socket.shutdown(tcp::socket::shutdown_send, ec);
    conn.socket.close(ec);
}

// The server's own answer to a request it cannot take; the connection is closed after it.
net::awaitable<void> refuse(const detail::Core& core, detail::Connection& conn, int status) {
    std::string text = std::to_string(status) + " " + std::string(reasonPhrase(status));
    std::string answer = statusLine(status) +
                         "Content-Type: text/plain; charset=utf-8\r\n"
                         "Connection: close\r\nDate: " +
                         httpDate() + "\r\nContent-Length: " + std::to_string(text.size()) +
                         "\r\n\r\n" + text;
    error_code ec = co_await writeAll(core, conn, net::buffer(answer));
    if (ec) {
        error_code ignored;
        conn.socket.close(ignored);
        co_return;
    }
    co_await lingeringClose(conn);
}

// No answer: the connection just ends.
constexpr int closeQuietly = -1;

// How the engine answers a request whose reading failed with ec.
int refusalFor(const detail::Connection& conn, const error_code& ec, bool started) {
    if (conn.timedOut) {
        return started ? 408 : closeQuietly;
    }
    if (ec == bhttp::error::header_limit) {
        return 431;
    }
    if (ec == bhttp::error::body_limit) {
        return 413;
    }
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        return 400;
    }
    return closeQuietly;  // end of stream or a network error: nothing to answer
}

// Reads the next request head into conn.parser: 0 when it is complete and sound, otherwise how to
// answer.
// The connection may stay idle for the keep-alive limit; once a head has begun, all of it must
// arrive within the head limit. Every line is screened before the parser reads it.
net::awaitable<int> readHead(const detail::Core& core, detail::Connection& conn) {
    detail::Parser& parser = conn.parser.emplace();
    parser.header_limit(headLimit);
    parser.body_limit(bodyLimit);
    conn.screen = HeadScreen{};
    conn.timedOut = false;
    bool started = conn.buffer.size() > 0;
    detail::Clock::time_point firstByte = detail::Clock::now();
    bool headDeadline = false;
    if (conn.fresh && !started) {
        // A new connection's first request has mostly arrived by the time it is accepted: one
        // read that does not wait takes it, sized to the bytes that came, and no deadline is
        // armed for a head that is already here.
        thread_local std::array<char, 16 * 1024> scratch;
        error_code ec;
        tls::Want want = tls::Want::Nothing;
        const std::size_t n = conn.Transport().ReadSome(scratch.data(), scratch.size(), ec, want);
        if (!ec) {
            std::memcpy(conn.buffer.prepare(n).data(), scratch.data(), n);
            conn.buffer.commit(n);
            started = true;
        } else if (ec != net::error::would_block && ec != net::error::try_again) {
            co_return refusalFor(conn, ec, false);
        }
    }
    conn.fresh = false;
    if (!started) {
        conn.watchdog.Set(firstByte + core.limits.keepAliveIdle);
    }
    int outcome = 0;
    // The parser takes complete header lines as they come and applies its own limit only to what
    // it has not taken yet; so it is shown no more than the head's room left, and the limit counts
    // the whole head however its bytes were split into reads.
    std::size_t headBytes = 0;
    for (;;) {
        if (conn.buffer.size() > 0) {
            auto data = conn.buffer.data();
            conn.screen.Screen(static_cast<char*>(data.data()), data.size());
            std::size_t shown = std::min(data.size(), headLimit - headBytes);
            error_code ec;
            std::size_t used = parser.put(net::buffer(data.data(), shown), ec);
            std::size_t seen = headBytes + shown;
            headBytes += used;
            conn.buffer.consume(used);
            conn.screen.Consumed(used);
            if (!ec && parser.is_header_done()) {
                break;  // the parser stops after the head
            }
            if (ec && ec != bhttp::error::need_more) {
                outcome = refusalFor(conn, ec, started);
                break;
            }
            if (seen >= headLimit) {
                outcome = refusalFor(conn, bhttp::error::header_limit, started);
                break;
            }
        }
        if (started && !headDeadline) {
            conn.watchdog.Set(firstByte + core.limits.head);
            headDeadline = true;
        }
        error_code ec = co_await readSome(conn);
        if (ec) {
            outcome = refusalFor(conn, ec, started);
            break;
        }
        if (!started) {
            started = true;
            firstByte = detail::Clock::now();
        }
    }
    conn.watchdog.Clear();
    if (outcome == 0) {
        outcome = RefusedHead(parser.headers);
    }
    co_return outcome;
}

// The first value of a header, name compared without regard to case; empty when absent.
std::string_view firstValue(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (text::EqualFold(key, name)) {
            return value;
        }
    }
    return {};
}

// The peer as requests, the access log and the protection layer see it: an IPv4-mapped address as
// IPv4, every other one as the system's inet_ntop writes it through Asio. That is not
// text::FormatIpv6 on two points, kept as they are: an IPv4-compatible address (::a.b.c.d) keeps
// its dotted tail, and a scoped one carries "%zone".
std::string ipText(const net::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// Splits the request target into path, raw query and (for an absolute target) host.
void splitTarget(std::string_view target, std::string_view& path, std::string_view& query,
                 std::optional<std::string_view>& host) {
    if (!target.empty() && target.front() != '/') {
        std::size_t scheme = target.find("://");
        if (scheme != std::string_view::npos) {
            std::string_view rest = target.substr(scheme + 3);
            std::size_t end = std::min(rest.find('/'), rest.find('?'));
            std::string_view authority = rest.substr(0, end);
            std::size_t at = authority.rfind('@');
            host = at == std::string_view::npos ? authority : authority.substr(at + 1);
            target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
        }
    }
    std::size_t q = target.find('?');
    path = target.substr(0, q);
    query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

}  // namespace

net::awaitable<void> detail::Connection::Dispatch(const Core& core, Connection& conn,
                                                  Context& ctx) {
    ctx.cleaned_ = CleanPath(ctx.Path());
    const std::string& cleaned = ctx.cleaned_;
    Params params;
    if (!conn.admitted) {
        ctx.Status(503);
        ctx.fallback(&core.refusalChain);
        co_await ctx.Next();
    } else if (const Route* route = core.router.Match(ctx.Method(), cleaned, params)) {
        ctx.route(route, std::move(params));
        co_await ctx.Next();
    } else if (const Route* stripped =
                   core.router.HasMethod(ctx.Method()) && ctx.Method() != "CONNECT" &&
                           cleaned != "/" && cleaned.ends_with('/')
                       ? core.router.Match(ctx.Method(), cleaned.substr(0, cleaned.size() - 1),
                                           params)
                       : nullptr) {
        // Trailing-slash redirect: no chain runs.
        std::string_view prefix = ctx.Header("X-Forwarded-Prefix");
        RedirectTarget target = BuildRedirectTarget(ctx.Path(), prefix, ctx.RawQuery());
        int code = ctx.Method() == "GET" ? 301 : 307;
        if (core.mode == Mode::Debug) {
            RedirectTarget shown = target;
            if (auto masked = core.MaskTokens(cleaned, stripped)) {
                shown = BuildRedirectTarget(*masked, prefix, ctx.RawQuery());
            }
            core.Debug("redirecting request " + std::to_string(code) + ": " +
                       logger::EscapeText(shown.from) + " --> " + shown.location);
        }
        ctx.SetHeader("Location", target.location);
        ctx.Status(code);
    } else {
        ctx.Status(404);
        ctx.fallback(&core.fallbackChain);
        co_await ctx.Next();
    }
    if (!ctx.Taken() && !ctx.Written() && !conn.broken && !ctx.BodyFailed()) {
        co_await ctx.Write({});
    }
}

net::awaitable<bool> detail::Connection::ReadBody(const Core& core, Connection& conn,
                                                  Context& ctx) {
    conn.timedOut = false;
    bool read = true;
    if (conn.expectContinue) {
        static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec = co_await writeAll(core, conn, net::buffer(interim));
        if (ec) {
            conn.bodyRefusal = closeQuietly;
            read = false;
        }
    }
    Parser& parser = *conn.parser;
    parser.eager(true);
    while (read && !parser.is_done()) {
        if (conn.buffer.size() > 0) {
            error_code ec;
            std::size_t used = parser.put(conn.buffer.data(), ec);
            conn.buffer.consume(used);
            if (ec && ec != bhttp::error::need_more) {
                conn.bodyRefusal = refusalFor(conn, ec, true);
                read = false;
                break;
            }
            if (parser.is_done()) {
                break;
            }
        }
        conn.watchdog.Set(Clock::now() + core.limits.bodyIdle);
        error_code ec = co_await readSome(conn);
        if (ec) {
            conn.bodyRefusal = refusalFor(conn, ec, true);
            read = false;
        }
    }
    conn.watchdog.Clear();
    if (!read) {
        ctx.bodyFailed_ = true;
        co_return false;
    }
    conn.bodyPending = false;
    ctx.req_.body = std::move(parser.body);
    co_return true;
}

namespace {

// The TLS handshake of a new connection, within the head limit. False when it failed: the
// connection is closed without a word (a plain request to the TLS port ends here).
net::awaitable<bool> tlsHandshake(const detail::Core& core, detail::Connection& conn) {
    conn.tls = tls::NewSession(core.tls.get(), conn.socket.native_handle());
    if (!conn.tls) {
        co_return false;
    }
    conn.watchdog.Set(detail::Clock::now() + core.limits.head);
    error_code ec;
    for (;;) {
        const tls::Step step = tls::Handshake(conn.tls.get(), ec);
        if (ec || step.want == tls::Want::Nothing) {
            break;
        }
        ec = co_await tlsWaitInTime(conn, step.want);
        if (ec) {
            break;
        }
    }
    conn.watchdog.Clear();
    co_return !ec;
}

// The request worker of one connection; runs on the connection's loop.
net::awaitable<void> serveConnection(const detail::Core* core, tcp::socket socket,
                                     tcp::endpoint remote, std::size_t loop) {
    detail::Connection conn(std::move(socket), remote);
    conn.remoteIp = ipText(remote.address());
    conn.loop = loop;
    error_code ec;
    // Answers and, after a take-over, WebSocket frames are small writes that must not wait
    // for the peer's acknowledgement.
    conn.socket.set_option(tcp::no_delay(true), ec);
    // Answers are first written without waiting (writeAll); reads stay asynchronous.
    conn.socket.non_blocking(true, ec);
    if (core->tls && !co_await tlsHandshake(*core, conn)) {
        conn.socket.close(ec);
        co_return;
    }
    for (;;) {
        int refusal = co_await readHead(*core, conn);
        if (refusal > 0) {
            co_await refuse(*core, conn, refusal);
        }
        if (refusal != 0) {
            co_return;
        }
        detail::Parser& parser = *conn.parser;
        Request req;
        req.method = std::move(parser.method);
        req.target = std::move(parser.target);
        std::string_view rawPath, rawQuery;
        std::optional<std::string_view> absoluteHost;
        splitTarget(req.target, rawPath, rawQuery, absoluteHost);
        std::optional<std::string> path = DecodePath(rawPath);
        if (!path) {
            co_await refuse(*core, conn, 400);
            co_return;
        }
        req.path = std::move(*path);
        req.rawQuery = std::string(rawQuery);
        req.version = parser.version == 10 ? 10 : 11;
        req.headers = std::move(parser.headers);
        // Host and Expect are never screened: their values are read before the names come back.
        std::string_view expect = firstValue(req.headers, "Expect");
        req.host = absoluteHost ? std::string(*absoluteHost)
                                : std::string(firstValue(req.headers, "Host"));
        conn.screen.Restore(req.headers);
        req.remoteIp = conn.remoteIp;
        req.remotePort = conn.remote.port();

        // A screened Connection value plays no part: it can say neither close nor keep-alive.
        conn.keepAlive = parser.keep_alive();
        conn.bodyPending = !parser.is_done();
        conn.expectContinue =
            conn.bodyPending && parser.version >= 11 && text::EqualFold(expect, "100-continue");
        conn.bodyRefusal = 0;
        conn.head = req.method == "HEAD";
        conn.version = req.version;

        Context ctx(*core, &conn, std::move(req));
        bool failed = false;
        // Counted until it is answered or taken over; a stop waits for the requests counted.
        conn.admitted = core->admission.Admit(loop);
        try {
            co_await detail::Connection::Dispatch(*core, conn, ctx);
        } catch (const std::exception& e) {
            // Only without a recovery layer, or from the engine's own final write.
            if (!conn.broken && !ctx.Taken()) {
                WriteAll(core->errFd,
                         std::string("http: request ended by a fault: ") + e.what() + "\n");
            }
            failed = true;
        }
        if (conn.admitted) {
            core->admission.Done(loop);
        }
        if (ctx.Taken()) {
            co_return;  // the socket belongs to the handler's workers now
        }
        if (ctx.BodyFailed()) {
            if (conn.bodyRefusal > 0) {
                co_await refuse(*core, conn, conn.bodyRefusal);
            }
            co_return;
        }
        if (conn.bodyPending && !conn.broken) {
            // The answer said close; the unread body is drained for a moment, never kept.
            co_await lingeringClose(conn);
            co_return;
        }
        if (failed || conn.broken || !conn.keepAlive) {
            co_await closeConnection(conn);
            co_return;
        }
    }
}

// Counts a failed accept that the listener waits out, by kind.
void countAcceptError(const error_code& ec) {
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
            metrics::Add(metrics::Event::AcceptDescriptors);
            return;
        case ENOBUFS:
        case ENOMEM:
            metrics::Add(metrics::Event::AcceptMemory);
            return;
        case ECONNABORTED:
        case EPROTO:
        case ETIMEDOUT:
            metrics::Add(metrics::Event::AcceptAborted);
            return;
        default:
            metrics::Add(metrics::Event::AcceptOther);
            return;
    }
}

bool retryableAccept(const error_code& ec) {
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EAGAIN:
        case EINTR:
        case ETIMEDOUT:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

// Hands the accepted sockets to the loops in turn: each is born on its loop (its executor is that
// loop's context) and is served there for its whole life, HTTP and WebSocket alike.
net::awaitable<std::string> acceptLoop(const detail::Core* core, tcp::acceptor* acceptor,
                                       rendezvous::Loops* loops) {
    std::chrono::milliseconds delay{0};
    net::steady_timer pause(acceptor->get_executor());
    std::size_t next = 0;
    for (;;) {
        net::io_context& loop = loops->At(next);
        tcp::endpoint peer;  // filled by accept itself: no getpeername
        auto [ec, socket] = co_await acceptor->async_accept(loop, peer, token);
        if (!ec) {
            const std::size_t index = next;
            next = (next + 1) % loops->Count();
            delay = std::chrono::milliseconds(0);
            net::co_spawn(
                loop, serveConnection(core, std::move(socket), peer, index),
                [core](std::exception_ptr fault) {
                    if (!fault) {
                        return;
                    }
                    try {
                        std::rethrow_exception(fault);
                    } catch (const std::exception& e) {
                        WriteAll(core->errFd,
                                 std::string("http: request worker ended: ") + e.what() + "\n");
                    } catch (...) {
                        WriteAll(core->errFd, "http: request worker ended\n");
                    }
                });
            continue;
        }
        if (retryableAccept(ec)) {
            countAcceptError(ec);
            // Out of descriptors or memory, or a connection gone before it was taken: wait.
            delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(delay * 2, std::chrono::milliseconds(1000));
            pause.expires_after(delay);
            auto [waitEc] = co_await pause.async_wait(token);
            (void)waitEc;
            continue;
        }
        error_code ignored;
        tcp::endpoint local = acceptor->local_endpoint(ignored);
        std::string where = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                    : local.address().to_string();
        co_return "accept tcp " + where + ":" + std::to_string(local.port()) +
            ": accept: " + text::LowerFirst(ec.message());
    }
}

}  // namespace

net::awaitable<void> Context::Next() {
    ++index_;
    while (chain_ != nullptr && index_ < static_cast<std::ptrdiff_t>(chain_->size())) {
        bool handler =
            route_ != nullptr && index_ + 1 == static_cast<std::ptrdiff_t>(chain_->size());
        if (handler && conn_ != nullptr && conn_->bodyPending &&
            (*chain_)[static_cast<std::size_t>(index_)].readsBody) {
            // The request was admitted: only now is its body read.
            bool read = co_await detail::Connection::ReadBody(core_, *conn_, *this);
            if (!read) {
                Abort();
                co_return;
            }
        }
        net::awaitable<void> step = (*chain_)[static_cast<std::size_t>(index_)].fn(*this);
        co_await std::move(step);
        ++index_;
    }
}

bool Context::UnreadBody() const {
    return conn_ != nullptr && conn_->bodyPending;
}

net::awaitable<void> Context::JSON(int status, std::string json) {
    Status(status);
    if (ResponseHeader("Content-Type").empty()) {
        SetHeader("Content-Type", "application/json; charset=utf-8");
    }
    if (bodiless(status)) {
        json.clear();
    }
    co_await Write(std::move(json));
}

net::awaitable<void> Context::Write(std::string body) {
    if (taken_) {
        co_return;
    }
    if (written_) {
        throw std::logic_error("http: the answer was already written");
    }
    written_ = true;
    // A status that cannot stand in a status line is sent as 500.
    int status = status_ >= 100 && status_ <= 999 ? status_ : 500;
    if (text::EqualFold(ResponseHeader("Connection"), "close")) {
        conn_->keepAlive = false;
    }
    if (status < 200) {
        conn_->keepAlive = false;  // an interim status as the final answer: the client would wait
    }
    if (conn_->bodyPending) {
        conn_->keepAlive = false;  // the body is left unread: the connection cannot go on
    }
    // The head is built in one string, sent with the body in one write.
    std::string head;
    head.reserve(160);
    appendStatusLine(head, status);
    for (const auto& [name, value] : responseHeaders_) {
        if (!skippedHeader(name)) {
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
        }
    }
    head += "Date: ";
    head += httpDate();
    head += "\r\n";
    if (bodiless(status)) {
        body.clear();
    } else {
        head += "Content-Length: ";
        appendNumber(head, body.size());
        head += "\r\n";
    }
    head += connectionLine(*conn_);
    head += "\r\n";
    if (conn_->head) {
        body.clear();
    }
    bytesWritten_ = body.size();
    std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(body)};
    error_code ec = co_await writeAll(core_, *conn_, buffers);
    if (ec) {
        conn_->broken = true;
        throw boost::system::system_error(ec, "write");
    }
}

TakenConnection Context::TakeConnection() {
    if (taken_) {
        throw std::logic_error("http: the connection was already taken");
    }
    taken_ = true;
    conn_->watchdog.Clear();  // the new owner sets its own deadlines
    auto data = conn_->buffer.data();
    std::string leftover(static_cast<const char*>(data.data()), data.size());
    conn_->buffer.consume(data.size());
    tcp::endpoint local = conn_->Local();  // before the socket moves
    return TakenConnection{std::move(conn_->socket), std::move(leftover), local, conn_->remote,
                           std::move(conn_->tls)};
}

std::string Engine::Serve(rendezvous::Loops& loops) {
    core_->Debug("Listening and serving HTTP on " + address_);
    auto finish = [&](std::string error) {
        if (!error.empty()) {
            core_->DebugTo(core_->errFd, "[ERROR] " + error);
        }
        return error;
    };
    if (listenFd_ < 0) {
        return finish(listenError_.empty() ? "listen tcp " + address_ + ": not listening"
                                           : listenError_);
    }
    core_->fallbackChain = chain_;
    core_->fallbackChain.push_back(noRoute_);
    core_->refusalChain = chain_;
    core_->refusalChain.push_back(ShuttingDown());
    core_->admission.Prepare(loops.Count());

    net::io_context& first = loops.At(0);
    tcp::acceptor acceptor(first);
    error_code ec;
    acceptor.assign(listenV6_ ? tcp::v6() : tcp::v4(), listenFd_, ec);
    if (ec) {
        return finish("listen tcp " + address_ + ": " + text::LowerFirst(ec.message()));
    }
    listenFd_ = -1;  // owned by the acceptor now

    std::string error;
    net::co_spawn(first, acceptLoop(core_.get(), &acceptor, &loops),
                  [&error, &loops](std::exception_ptr fault, std::string text) {
                      error = fault ? std::string("accept: the listener ended by a fault") : text;
                      for (std::size_t i = 0; i < loops.Count(); ++i) {
                          loops.At(i).stop();
                      }
                  });
    std::vector<std::thread> pool;
    for (std::size_t i = 1; i < loops.Count(); ++i) {
        pool.emplace_back([&loops, i] {
            rendezvous::BindThisThreadToCpu(i);
            loops.Run(i);
        });
    }
    // Threads started from here on start bound to this CPU; the hook and listing threads,
    // started later by the loops, undo it.
    rendezvous::BindThisThreadToCpu(0);
    loops.Run(0);
    for (std::thread& t : pool) {
        t.join();
    }
    return finish(error);
}

}  // namespace http
