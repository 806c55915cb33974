/*
 * Finishes a WebSocket opening handshake and words a connection's network errors. Accept turns
 * away a client that sent bytes early, else builds the 101 answer and has writeBy send it by the
 * deadline. writeBy only reports a failure; Accept then closes the socket. NetErrorText stands
 * apart from that path and joins an operation, both endpoints and a reason into one line.
 */
#include "websocket/conn.h"

#include <memory>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <net/if.h>

#include "text/address.h"
#include "text/ascii.h"
#include "tls/transport.h"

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
    // Scope 0 means no zone. Otherwise the interface's name is used, or the bare number when the
    // system has no name for it: scope 3 may give "eth0" or "3".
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

// Writes all of DATA, directly or through the TLS session. Most answers go out in the first
// non-blocking write, with no timer; only a write that has to wait for room arms one, and a wait
// still running at DEADLINE is cancelled and fails with Errc::WriteTimeout. The timer's wait runs
// on this coroutine's executor and may complete after it returns: the shared state tells it so,
// and it then leaves the socket alone.
net::awaitable<Error> writeBy(net::ip::tcp::socket& socket, ssl_st* session, std::string_view data,
                              std::chrono::steady_clock::time_point deadline) {
    struct Watch {
        bool done = false;
        bool fired = false;
    };
    std::shared_ptr<Watch> watch;
    net::steady_timer timer(socket.get_executor());
    tls::Transport transport(socket, session);
    Error ec;
    // A failure here sets ec, so the loop is skipped and nothing is written.
    if (!transport.Secure() && !socket.non_blocking()) {
        socket.non_blocking(true, ec);
    }
    std::size_t done = 0;
    while (!ec && done < data.size()) {
        tls::Want want = tls::Want::Nothing;
        done += transport.WriteSome(data.substr(done), ec, want);
        // A lack of room is no failure: the error is cleared and want decides whether to wait. An
        // error left in ec ends the loop.
        if (ec == net::error::would_block || ec == net::error::try_again) {
            ec = {};
        }
        if (ec || want == tls::Want::Nothing) {
            continue;
        }
        // Armed once for the whole write, so a peer that takes a few bytes at a time cannot push
        // the deadline back.
        if (!watch) {
            watch = std::make_shared<Watch>();
            timer.expires_at(deadline);
            timer.async_wait([watch, &socket](Error timerEc) {
                if (timerEc || watch->done) {
                    return;
                }
                watch->fired = true;
                Error cancelIgnored;
                socket.cancel(cancelIgnored);
            });
        }
        ec = co_await tls::Wait(socket, want);
        // The cancelled wait ends with an abort error; the flag shows that the deadline caused it.
        if (watch->fired) {
            ec = Errc::WriteTimeout;
        }
    }
    if (watch) {
        // Cancelling cannot recall a handler already queued as expired; done makes it return
        // before it uses the socket reference, which may be dead by then.
        watch->done = true;
        timer.cancel();
    }
    co_return ec;
}

}  // namespace

std::string NetErrorText(std::string_view op, Error ec, const net::ip::tcp::endpoint& local,
                         const net::ip::tcp::endpoint& remote) {
    std::string reason;
    if (ec.category() == Category()) {
        // WriteTimeout returns here too, so its text names no operation or endpoints.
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
                             ssl_st* session) {
    Error ignored;
    if (!leftover.empty() || tls::Transport(socket, session).Pending()) {
        socket.close(ignored);
        co_return Error(Errc::UnreadBytes);
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: ";
    answer += acceptKey;
    answer += "\r\n\r\n";
    // The answer lives in this coroutine's frame, so writeBy's view of it holds across the waits.
    Error ec = co_await writeBy(socket, session, answer, deadline);
    if (ec) {
        socket.close(ignored);
        co_return ec;
    }
    co_return Error{};
}

}  // namespace websocket
