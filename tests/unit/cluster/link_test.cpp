// The Redis link against a fake server on a loopback port: replies come back in order, and a
// server that goes away fails what was still waiting and reports the link down.

#include "cluster/link.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using cluster::Reply;

// Everything runs on one thread in one io_context, so events needs no lock and records the true
// order of the callbacks.
TEST(Link, RepliesInOrderThenFailsWhenTheServerGoes) {
    net::io_context ctx;
    // The acceptor already listens on a free port before Connect is called, so the link cannot
    // come too early.
    tcp::acceptor acceptor(ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(ctx);
    net::streambuf in;
    std::vector<std::string> events;

    cluster::Link link(ctx);
    acceptor.async_accept(peer, [&](boost::system::error_code ec) {
        ASSERT_FALSE(ec);
        // Two commands arrive; both are answered in one write, then a third goes unanswered
        // when the server closes.
        net::async_read_until(
            peer, in, "world\r\n", [&](boost::system::error_code rec, std::size_t) {
                ASSERT_FALSE(rec);
                // The write only borrows this buffer, so it must outlive the handler; static
                // storage sees to that. The string answers the first command and the integer the
                // second, so swapped replies would show in events.
                static const std::string answer = "$5\r\nhello\r\n:42\r\n";
                net::async_write(
                    peer, net::buffer(answer), [&](boost::system::error_code, std::size_t) {
                        // Queued before the peer closes, so it is still waiting when the
                        // connection ends and its callback gets a reply of kind 0.
                        link.Command({"GET", "c"}, [&](Reply r) {
                            events.push_back("third " + std::to_string(static_cast<int>(r.kind)));
                        });
                        peer.close();
                    });
            });
    });
    link.Connect(
        "127.0.0.1", acceptor.local_endpoint().port(),
        [&](std::string err) {
            // Success passes an empty err, which leaves the trailing space in "connected ".
            events.push_back("connected " + err);
            link.Command({"GET", "hello"}, [&](Reply r) { events.push_back("first " + r.str); });
            link.Command({"ECHO", "world"},
                         [&](Reply r) { events.push_back("second " + std::to_string(r.integer)); });
        },
        [&] {
            events.push_back("down");
            // Without this the pending timer would keep run() going for the full ten seconds.
            ctx.stop();
        });
    // If a callback never comes, the test ends with a mismatch in events instead of hanging.
    net::steady_timer limit(ctx, std::chrono::seconds(10));
    limit.async_wait([&](boost::system::error_code) { ctx.stop(); });
    ctx.run();
    EXPECT_EQ(events, (std::vector<std::string>{"connected ", "first hello", "second 42", "third 0",
                                                "down"}));
    EXPECT_FALSE(link.Up());
}

TEST(Link, RefusedConnectionIsReported) {
    net::io_context ctx;
    std::uint16_t port = 0;
    {
        // The acceptor closes at the end of this block, leaving a port number on which nothing
        // listens.
        tcp::acceptor closed(ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        port = closed.local_endpoint().port();
    }
    cluster::Link link(ctx);
    // Staying "none" would mean the callback never ran, and empty would mean a successful
    // connection.
    std::string err = "none";
    link.Connect(
        "127.0.0.1", port, [&](std::string e) { err = e; }, [] {});
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_NE(err, "none");
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(link.Up());
}

}  // namespace
