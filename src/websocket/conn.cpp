#include "websocket/conn.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <net/if.h>

#include "http/tls.h"
#include "text/address.h"
#include "text/ascii.h"

namespace websocket {

namespace {

std::string hostPort(const net::ip::tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v4()) {
        const auto bytes = addr.to_v4().to_bytes();
        return text::FormatHostPort(bytes, ep.port());
    }
    const auto v6 = addr.to_v6();
    const auto bytes = v6.to_bytes();
    std::string zone;
    if (const auto scope = v6.scope_id(); scope != 0) {
        char name[IF_NAMESIZE];
        zone = if_indextoname(static_cast<unsigned>(scope), name) != nullptr
                   ? std::string(name)
                   : std::to_string(scope);
    }
    return text::FormatHostPort(bytes, ep.port(), zone);
}

std::string systemReason(const Error& ec) {
    if (ec == net::error::connection_reset) {
        return "connection reset by peer";
    }
    if (ec == net::error::broken_pipe) {
        return "broken pipe";
    }
    return text::LowerFirst(ec.message());
}

}  // namespace

std::string NetErrorText(std::string_view op, Error ec, const net::ip::tcp::endpoint& local,
                         const net::ip::tcp::endpoint& remote) {
    std::string reason;
    if (ec.category() == Category()) {
        if (ec != Errc::Timeout && ec != Errc::ConnClosed) {
            return ec.message();
        }
        reason = ec.message();
    } else {
        reason = systemReason(ec);
    }
    std::string text(op);
    text += " tcp ";
    text += hostPort(local);
    text += "->";
    text += hostPort(remote);
    text += ": ";
    text += reason;
    return text;
}

net::awaitable<Error> Accept(net::ip::tcp::socket& socket, std::string leftover,
                             std::string acceptKey, std::chrono::steady_clock::time_point deadline,
                             ssl_st* tls) {
    Error ignored;
    if (!leftover.empty() || (tls != nullptr && http::TlsPending(tls))) {
        socket.close(ignored);
        co_return Error(Errc::UnreadBytes);
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: ";
    answer += acceptKey;
    answer += "\r\n\r\n";
    // The answer mostly fits the send buffer at once; a client that reads nothing while the
    // buffer is full holds the write until the deadline, whose wait then cancels it. The wait
    // runs on this coroutine's executor and may complete after it returns: the shared state
    // tells it so, and it then leaves the socket alone.
    struct Watch {
        bool done = false;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    net::steady_timer timer(socket.get_executor());
    timer.expires_at(deadline);
    timer.async_wait([watch, &socket](Error ec) {
        if (ec || watch->done) {
            return;
        }
        watch->fired = true;
        Error cancelIgnored;
        socket.cancel(cancelIgnored);
    });
    Error ec;
    if (tls != nullptr) {
        ec = co_await http::TlsWriteAll(socket, tls, answer);
    } else {
        auto [writeEc, n] = co_await net::async_write(socket, net::buffer(answer),
                                                      net::as_tuple(net::use_awaitable));
        (void)n;
        ec = writeEc;
    }
    watch->done = true;
    timer.cancel();
    if (watch->fired) {
        ec = Errc::WriteTimeout;
    }
    if (ec) {
        socket.close(ignored);
        co_return ec;
    }
    co_return Error{};
}

}  // namespace websocket
