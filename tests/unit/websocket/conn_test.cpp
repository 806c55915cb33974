#include "websocket/conn.h"

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "rendezvous/loop.h"
#include "websocket/errors.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view answer101 =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A server socket and its client on loopback; the client is a plain blocking socket that the
// test reads from, or never reads from.
class AcceptTest : public rendezvous_test::Loop {
protected:
    void SetUp() override {
        tcp::acceptor acceptor(ctx_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        client_.emplace(ctx_);
        client_->open(tcp::v4());
        // Small buffers on both sides, set before the connection exists, so filling them is quick.
        client_->set_option(net::socket_base::receive_buffer_size(2048));
        client_->connect(acceptor.local_endpoint());
        server_.emplace(acceptor.accept());
        server_->set_option(net::socket_base::send_buffer_size(4096));
    }

    // Writes to the server socket until the client's window and the server's send buffer are
    // both full: the client reads nothing, so a write that finds no room stays blocked. Small
    // writes after the large ones take what room the last buffered segment still has; the fill
    // ends when, a moment after the last refused write, not one byte more is taken.
    void FillServerSendBuffer() {
        server_->non_blocking(true);
        const std::string large(16 * 1024, 'x');
        for (int round = 0; round < 100; ++round) {
            std::size_t taken = 0;
            for (std::size_t size : {large.size(), std::size_t{1}}) {
                boost::system::error_code ec;
                while (!ec) {
                    taken += server_->write_some(net::buffer(large.data(), size), ec);
                }
                ASSERT_EQ(ec, net::error::would_block);
            }
            if (taken == 0 && round > 0) {
                return;
            }
            pollfd p{server_->native_handle(), POLLOUT, 0};
            (void)::poll(&p, 1, 50);
        }
        FAIL() << "the send buffer never stayed full";
    }

    std::optional<websocket::Error> RunAccept(std::string leftover,
                                              std::chrono::steady_clock::time_point deadline) {
        std::optional<websocket::Error> result;
        Run(
            [](tcp::socket& socket, std::string rest, std::chrono::steady_clock::time_point d,
               std::optional<websocket::Error>& out) -> net::awaitable<void> {
                auto ec = co_await websocket::Accept(socket, std::move(rest),
                                                     "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", d);
                out = ec;
            }(*server_, std::move(leftover), deadline, result),
            10s);
        return result;
    }

    std::optional<tcp::socket> client_, server_;
};

TEST_F(AcceptTest, WritesThe101AndKeepsTheConnection) {
    auto result = RunAccept("", std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result) << result->message();
    EXPECT_TRUE(server_->is_open());
    std::string got(answer101.size(), '\0');
    net::read(*client_, net::buffer(got));
    EXPECT_EQ(got, answer101);
}

// A client that never reads while its window is full cannot hold the 101 write past the
// deadline: the write fails, and the connection is closed.
TEST_F(AcceptTest, AnswerNotWrittenByTheDeadlineFailsAndCloses) {
    FillServerSendBuffer();
    auto result = RunAccept("", std::chrono::steady_clock::now() + 200ms);
    ASSERT_TRUE(result) << "the 101 write never ended";
    EXPECT_EQ(*result, websocket::Errc::WriteTimeout);
    EXPECT_FALSE(server_->is_open());
}

}  // namespace
