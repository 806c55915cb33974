#pragma once

// Loopback fixture for Conn: a raw client socket written here, and an accepted Conn whose
// socket runs on a strand.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "websocket/conn.h"
#include "websocket/handshake.h"

namespace websocket::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

inline constexpr std::string_view ExampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
inline constexpr std::string_view ExpectedAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A client frame, masked unless told otherwise; `b0` is the first byte as sent.
inline std::string ClientFrame(std::uint8_t b0, std::string_view payload, bool masked = true) {
    static constexpr std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string out(1, static_cast<char>(b0));
    const std::uint8_t maskBit = masked ? 0x80 : 0;
    const std::size_t n = payload.size();
    if (n <= 125) {
        out += static_cast<char>(maskBit | n);
    } else if (n <= 0xffff) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((n >> shift) & 0xff);
        }
    }
    if (masked) {
        out.append(reinterpret_cast<const char*>(mask), 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
        out += static_cast<char>(masked ? payload[i] ^ mask[i % 4] : payload[i]);
    }
    return out;
}

// A close frame's payload: the code big-endian, then the reason.
inline std::string ClosePayload(int code, std::string_view reason = {}) {
    std::string out;
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xff);
    out += reason;
    return out;
}

struct Frame {
    std::uint8_t b0 = 0;
    std::string payload;
    bool operator==(const Frame&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << "Frame{0x" << std::hex << int{f.b0} << std::dec << ", "
              << ::testing::PrintToString(f.payload.size() > 64 ? f.payload.substr(0, 64) + "..."
                                                                : f.payload)
              << " (" << f.payload.size() << " bytes)}";
}

// Reads one server frame; a server frame is never masked.
inline net::awaitable<Frame> ReadFrame(tcp::socket& s) {
    std::uint8_t head[2];
    co_await net::async_read(s, net::buffer(head), net::use_awaitable);
    EXPECT_EQ(head[1] & 0x80, 0) << "server frame masked";
    std::uint64_t n = head[1] & 0x7f;
    if (n >= 126) {
        std::uint8_t ext[8];
        const std::size_t extSize = n == 126 ? 2 : 8;
        co_await net::async_read(s, net::buffer(ext, extSize), net::use_awaitable);
        n = 0;
        for (std::size_t i = 0; i < extSize; ++i) {
            n = (n << 8) | ext[i];
        }
    }
    Frame f{head[0], std::string(n, '\0')};
    co_await net::async_read(s, net::buffer(f.payload), net::use_awaitable);
    co_return f;
}

inline net::awaitable<void> Send(tcp::socket& s, std::string bytes) {
    co_await net::async_write(s, net::buffer(bytes), net::use_awaitable);
}

inline net::awaitable<void> Sleep(std::chrono::milliseconds d) {
    net::steady_timer t(co_await net::this_coro::executor, d);
    co_await t.async_wait(net::use_awaitable);
}

inline std::string HostPort(const tcp::endpoint& ep) {
    return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Both ends of one accepted connection.
struct Peer {
    tcp::socket client;
    std::shared_ptr<Conn> conn;
    std::string answer;  // what the client read as the handshake answer

    // The prefix of the server's network error texts: "read tcp SERVER->CLIENT: ".
    std::string NetPrefix(std::string_view op) const {
        return std::string(op) + " tcp " + HostPort(client.remote_endpoint()) + "->" +
               HostPort(client.local_endpoint()) + ": ";
    }
};

// Connects a client over loopback, accepts it on a new strand and reads the 101 answer.
inline net::awaitable<Peer> OpenPeer(std::string leftover = {}) {
    auto ex = co_await net::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), net::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(net::make_strand(ex), net::use_awaitable);
    auto accepted =
        co_await Accept(std::move(server), std::move(leftover), std::string(ExampleAccept));
    Peer peer{std::move(client), nullptr, {}};
    if (!accepted) {
        co_return peer;
    }
    peer.conn = *accepted;
    peer.answer.resize(ExpectedAnswer.size());
    co_await net::async_read(peer.client, net::buffer(peer.answer), net::use_awaitable);
    co_return peer;
}

class ConnTest : public ::testing::Test {
protected:
    // Runs `task` on the io_context; fails when it has not ended within `timeout`.
    void Run(net::awaitable<void> task, std::chrono::seconds timeout = 20s) {
        bool done = false;
        std::exception_ptr error;
        net::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
            done = true;
            error = e;
            io_.stop();
        });
        io_.run_for(timeout);
        ASSERT_TRUE(done) << "timed out";
        if (error) {
            std::rethrow_exception(error);
        }
    }

    net::io_context io_;
};

}  // namespace websocket::testing
