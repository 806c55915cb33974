#include "admin/adminServer.h"

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "admin/exposition.h"
#include "controllers/store.h"
#include "setup/lifecycle.h"
#include "text/ascii.h"

namespace admin {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto token = net::as_tuple(net::use_awaitable);
// A probe's whole request and answer take a moment; a connection silent for this long goes.
constexpr auto idleLimit = std::chrono::seconds(30);
// After a refusal, what the client still sends is read and dropped, so that closing with unread
// bytes does not reset the connection before the answer is read; at most this much, this long.
constexpr std::size_t drainLimit = 64 * 1024;
constexpr auto drainTime = std::chrono::seconds(2);
constexpr std::string_view plainText = "text/plain; charset=utf-8";

// A request the parser refused (malformed, a head above the header limit, a body or chunk above
// the body limit), as against a connection that ended or was closed at its deadline.
bool refusedByParser(const error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Why the process should not be sent traffic now; empty when it should.
std::string_view notReady() {
    if (setup::Stopping()) {
        return "stopping";
    }
    if (const auto store = controllers::Store().Counts(); store.shared && !store.linked) {
        return "shared state unavailable";
    }
    return {};
}

bhttp::response<bhttp::string_body> reply(Answer answer, unsigned version, bool keepAlive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(answer.status), version};
    res.set(bhttp::field::content_type, answer.contentType);
    res.set(bhttp::field::cache_control, "no-store");
    if (answer.allowGet) {
        res.set(bhttp::field::allow, "GET, HEAD");
    }
    res.keep_alive(keepAlive);
    res.body() = std::move(answer.body);
    res.prepare_payload();
    return res;
}

// Reads and drops what the client still sends after the answer, until it ends, the bound is
// reached or the deadline closes the socket.
net::awaitable<void> drain(tcp::socket& socket) {
    std::array<char, 4096> scrap;
    for (std::size_t drained = 0; drained < drainLimit;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(scrap), token);
        if (ec) {
            co_return;
        }
        drained += n;
    }
}

net::awaitable<void> serve(tcp::socket accepted) {
    // The deadline's wait holds the socket only weakly: it may complete after this frame ends.
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    net::steady_timer deadline(socket->get_executor());
    auto arm = [&deadline, weak = std::weak_ptr<tcp::socket>(socket)](auto limit) {
        deadline.expires_after(limit);
        deadline.async_wait([weak](error_code ec) {
            if (ec) {
                return;
            }
            if (auto s = weak.lock()) {
                error_code ignored;
                s->close(ignored);
            }
        });
    };
    beast::flat_buffer buffer;
    bool refused = false;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        arm(idleLimit);
        auto [readEc, readBytes] = co_await bhttp::async_read(*socket, buffer, parser, token);
        if (readEc) {
            if (refusedByParser(readEc)) {
                refused = true;
            }
            break;
        }
        const auto& req = parser.get();
        Answer answer =
            Route(std::string_view(req.method_string().data(), req.method_string().size()),
                  std::string_view(req.target().data(), req.target().size()));
        auto res = reply(std::move(answer), req.version(), req.keep_alive());
        if (req.method() == bhttp::verb::head) {
            // The length of the answer a GET would get, and no body.
            const std::size_t length = res.body().size();
            res.body().clear();
            res.content_length(length);
        }
        arm(idleLimit);
        auto [writeEc, written] = co_await bhttp::async_write(*socket, res, token);
        if (writeEc || !res.keep_alive()) {
            break;
        }
    }
    if (refused) {
        auto res = reply({400, std::string(plainText), "400 bad request\n"}, 11, false);
        arm(idleLimit);
        auto [writeEc, written] = co_await bhttp::async_write(*socket, res, token);
        if (!writeEc) {
            error_code ignored;
            socket->shutdown(tcp::socket::shutdown_send, ignored);
            arm(drainTime);
            co_await drain(*socket);
        }
    }
    deadline.cancel();
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    socket->close(ignored);
}

// Holds ACCEPTOR by reference, so it must stay alive whenever this coroutine can resume;
// AdminServer owns it and joins the thread before its members go.
net::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
    net::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(token);
        if (ec == net::error::operation_aborted || !acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            // Out of descriptors or a connection gone before it was taken: try again shortly.
            pause.expires_after(std::chrono::milliseconds(100));
            (void)co_await pause.async_wait(token);
            continue;
        }
        // Detached, so accepting goes on at once while the connections take turns on the one
        // thread.
        net::co_spawn(acceptor.get_executor(), serve(std::move(socket)), net::detached);
    }
}

}  // namespace

Answer Route(std::string_view method, std::string_view target) {
    // Without a query find gives npos and substr keeps the whole target, so /readyz and
    // /readyz?x=1 match alike.
    const std::string_view path = target.substr(0, target.find('?'));
    Answer answer;
    answer.contentType = plainText;
    if (path != "/healthz" && path != "/readyz" && path != "/metrics") {
        answer.status = 404;
        answer.body = "404 page not found\n";
        return answer;
    }
    // The path is judged first: POST to an unknown path gets 404, POST to /metrics gets 405.
    if (method != "GET" && method != "HEAD") {
        answer.status = 405;
        answer.body = "405 method not allowed\n";
        answer.allowGet = true;
        return answer;
    }
    if (path == "/healthz") {
        answer.body = "ok\n";
    } else if (path == "/readyz") {
        // Stopping turns this path to 503 while /healthz still answers 200, so a stopping process
        // reads as alive but not ready.
        if (std::string_view reason = notReady(); !reason.empty()) {
            answer.status = 503;
            answer.body = std::string(reason) + "\n";
        } else {
            answer.body = "ready\n";
        }
    } else {
        answer.contentType = MetricsContentType;
        answer.body = RenderMetrics(TakeSnapshot());
    }
    return answer;
}

std::unique_ptr<AdminServer> AdminServer::Listen(std::string_view address, std::uint16_t port,
                                                 std::string& error) {
    std::unique_ptr<AdminServer> server(new AdminServer());
    error_code ec;
    const net::ip::address ip = net::ip::make_address(address, ec);
    // Built before the parse result is checked because the error text needs it. A failed parse
    // leaves a default IPv4 address, so a bad literal is shown as typed, without brackets.
    const std::string shown = ip.is_v6() ? "[" + std::string(address) + "]:" + std::to_string(port)
                                         : std::string(address) + ":" + std::to_string(port);
    if (ec) {
        error = "listen tcp " + shown + ": " + text::LowerFirst(ec.message());
        return nullptr;
    }
    const tcp::endpoint endpoint(ip, port);
    auto acceptor = std::make_unique<tcp::acceptor>(server->io_);
    // Reads ec by reference, so the text describes the step that has just failed.
    auto fail = [&](std::string_view op) {
        error =
            "listen tcp " + shown + ": " + std::string(op) + ": " + text::LowerFirst(ec.message());
        return nullptr;
    };
    acceptor->open(endpoint.protocol(), ec);
    if (ec) {
        return fail("socket");
    }
    // Has to come before bind to count; it lets a restart bind while old connections on the port
    // linger in TIME_WAIT.
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) {
        return fail("setsockopt");
    }
    acceptor->bind(endpoint, ec);
    if (ec) {
        return fail("bind");
    }
    acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail("listen");
    }
    // Asks the bound socket, so PORT 0 ends up as the port the system picked.
    server->port_ = acceptor->local_endpoint(ec).port();
    server->address_ = ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(server->port_)
                                  : ip.to_string() + ":" + std::to_string(server->port_);
    server->acceptor_ = std::move(acceptor);
    return server;
}

void AdminServer::Start() {
    // Queued before the thread starts, since run() returns at once when it has no work. Call Start
    // once: assigning over a running std::thread ends the process.
    net::co_spawn(io_, acceptLoop(*acceptor_), net::detached);
    thread_ = std::thread([this] { io_.run(); });
}

AdminServer::~AdminServer() {
    // Makes run() return without waiting for open connections. The thread is not joinable when
    // Start was never called.
    io_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace admin
