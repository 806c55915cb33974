// Data frames from one worker, control frames from another and answers from the read path,
// all on the connection's strand while the io_context runs on several threads.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "websocket/conn.h"
#include "websocket/connFixture.h"

namespace websocket::testing {
namespace {

// Both sides count against this number, so the client knows when all traffic has arrived without
// any end marker.
constexpr int messages = 300;

// The number makes each payload unique and the filler makes its length grow: 0 gives 1 byte, 2
// gives 195 and 299 gives 29006. Frames therefore use both the 7-bit and the 16-bit length form,
// and the client can rebuild the exact text to expect.
std::string textPayload(int i) {
    return std::to_string(i) + std::string(std::size_t(i) * 97, 'd');
}

net::awaitable<void> dataWorker(std::shared_ptr<Conn> conn) {
    for (int i = 0; i < messages; ++i) {
        // Awaiting each write before the next fixes the order of the texts, while pings and pongs
        // may still go out between them.
        auto ec = co_await conn->WriteText(std::make_shared<const std::string>(textPayload(i)));
        EXPECT_FALSE(ec) << ec.message();
    }
}

net::awaitable<void> pingWorker(std::shared_ptr<Conn> conn) {
    for (int i = 0; i < messages; ++i) {
        auto ec = co_await conn->WriteControl(Opcode::Ping, "s" + std::to_string(i),
                                              Conn::Clock::now() + 10s);
        EXPECT_FALSE(ec) << ec.message();
    }
}

net::awaitable<void> readWorker(std::shared_ptr<Conn> conn, std::atomic<int>* texts) {
    for (;;) {
        auto r = co_await conn->ReadMessage();
        // The loop has no count of its own: it ends on the first error, which must be the client's
        // close.
        if (!r) {
            EXPECT_EQ(r.error().text, "websocket: close 1000 (normal)");
            co_return;
        }
        texts->fetch_add(1);
    }
}

// The client: sends pings and texts, checks that every server frame is whole and in order,
// and ends with a close handshake once all data and pings arrived.
net::awaitable<void> clientReader(tcp::socket* s) {
    // One counter per frame kind checks order within a kind only, since the interleaving between
    // kinds depends on scheduling.
    int text = 0, ping = 0, pong = 0;
    while (text < messages || ping < messages || pong < messages) {
        auto f = co_await ReadFrame(*s);
        // These first bytes include the final bit (0x80), so a fragmented server message would end
        // in the failure branch.
        if (f.b0 == 0x81) {
            EXPECT_EQ(f.payload, textPayload(text));
            ++text;
        } else if (f.b0 == 0x89) {
            EXPECT_EQ(f.payload, "s" + std::to_string(ping));
            ++ping;
        } else if (f.b0 == 0x8a) {
            EXPECT_EQ(f.payload, "c" + std::to_string(pong));
            ++pong;
        } else {
            ADD_FAILURE() << f;
            co_return;
        }
    }
    co_await Send(*s, ClientFrame(0x88, ClosePayload(1000)));
    // All expected frames have been read by now, so the next one must be the close reply.
    auto echo = co_await ReadFrame(*s);
    EXPECT_EQ(echo, (Frame{0x88, ClosePayload(1000)}));
}

net::awaitable<void> clientWriter(tcp::socket* s) {
    for (int i = 0; i < messages; ++i) {
        co_await Send(*s, ClientFrame(0x89, "c" + std::to_string(i)) +
                              ClientFrame(0x81, std::string(std::size_t(i) * 31, 't')));
    }
}

struct Done {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
};

struct OnDone {
    Done* done;
    void operator()(std::exception_ptr e) const {
        EXPECT_FALSE(e);
        // Changing the count under the mutex keeps the waiting test from missing a wake-up between
        // its check and its sleep.
        std::lock_guard lock(done->mu);
        ++done->count;
        done->cv.notify_all();
    }
};

// Storing the peer in `keep` before spawning matters, because the client coroutines hold only raw
// pointers to its socket and outlive this coroutine.
net::awaitable<void> start(Done* done, std::atomic<int>* texts, std::shared_ptr<Peer>* keep) {
    auto p = co_await OpenPeer();
    auto peer = std::make_shared<Peer>(std::move(p));
    *keep = peer;
    const auto ex = peer->conn->get_executor();
    // The client runs on a strand of its own.
    auto clientStrand = net::make_strand(peer->client.get_executor());
    net::co_spawn(clientStrand, clientReader(&peer->client), OnDone{done});
    net::co_spawn(clientStrand, clientWriter(&peer->client), OnDone{done});
    net::co_spawn(ex, dataWorker(peer->conn), OnDone{done});
    net::co_spawn(ex, pingWorker(peer->conn), OnDone{done});
    net::co_spawn(ex, readWorker(peer->conn, texts), OnDone{done});
}

TEST(ConnConcurrency, ControlAndDataFramesFromSeveralWorkers) {
    net::io_context io;
    Done done;
    std::atomic<int> texts{0};
    std::shared_ptr<Peer> peer;
    net::co_spawn(io, start(&done, &texts, &peer), OnDone{&done});
    std::vector<std::thread> threads;
    auto guard = net::make_work_guard(io);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    {
        std::unique_lock lock(done.mu);
        // Six completions are the five workers plus `start` itself.
        EXPECT_TRUE(done.cv.wait_for(lock, 60s, [&] { return done.count == 6; }))
            << "timed out with " << done.count << " workers done";
    }
    EXPECT_EQ(texts.load(), messages);
    guard.reset();
    // After a timeout, unfinished coroutines could keep `run` busy, so the context is stopped
    // before joining. The join comes before the locals that the coroutines point to are destroyed.
    io.stop();
    for (auto& t : threads) {
        t.join();
    }
}

}  // namespace
}  // namespace websocket::testing
