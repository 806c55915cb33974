#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <malloc.h>

#include "subscriberFixture.h"

// The sanitizers' allocation hooks, where the build has them.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace connection_test {
namespace {

// The largest single allocation since Reset, seen through the sanitizers' hooks; without them
// the growth of the heap in use stands for it.
class HeapWatch {
public:
    HeapWatch() {
        if (&__sanitizer_install_malloc_and_free_hooks != nullptr) {
            static bool installed = [] {
                __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
                return true;
            }();
            hooked_ = installed;
        }
        Reset();
    }
    void Reset() {
        largest().store(0);
        inUse_ = heapInUse();
    }
    std::size_t Grown() const {
        if (hooked_) {
            return largest().load();
        }
        const std::size_t now = heapInUse();
        return now > inUse_ ? now - inUse_ : 0;
    }

private:
    // Large blocks are mapped apart from the arenas.
    static std::size_t heapInUse() {
        const auto info = mallinfo2();
        return info.uordblks + info.hblkhd;
    }
    static std::atomic<std::size_t>& largest() {
        static std::atomic<std::size_t> n{0};
        return n;
    }
    static void onMalloc(const volatile void*, std::size_t size) {
        auto& n = largest();
        std::size_t seen = n.load(std::memory_order_relaxed);
        while (size > seen && !n.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
    static void onFree(const volatile void*) {}

    bool hooked_ = false;
    std::size_t inUse_ = 0;
};

constexpr std::uint8_t finText = 0x81;
constexpr std::uint8_t finBinary = 0x82;
constexpr std::uint8_t text = 0x01;
constexpr std::uint8_t continuation = 0x00;
constexpr std::uint8_t finContinuation = 0x80;
constexpr std::uint8_t close = 0x88;
constexpr std::uint8_t ping = 0x89;
constexpr std::uint8_t pong = 0x8a;

class OneLoop : public SubscriberTest {
protected:
    OneLoop() { StartLoops(); }

    // The connection is gone: both sides ended, the socket closed, the count as given.
    void ExpectGone(Peer& peer, const models::Channel& ch, std::int64_t listeners) {
        EXPECT_TRUE(AtEnd(peer.client));
        EXPECT_TRUE(peer.Ended());
        EXPECT_EQ(ch.Listeners.load(), listeners);
    }

    std::shared_ptr<models::Channel> ch_ = std::make_shared<models::Channel>();
    // The channel's queues, held by the test so that publishes reach the state the subscribers
    // join.
    std::shared_ptr<models::Subscribers> subs_ = models::Subscribe(ch_);
};

// Messages and control frames come through whatever the sizes of the reads: fragments joined
// around the control frames between them, every ping answered with a pong of its payload at
// once, binary messages ignored.
TEST_F(OneLoop, JoinsMessagesAcrossReadsAndAnswersPingsMeanwhile) {
    const std::string bytes =
        ClientFrame(text, "Hel") + ClientFrame(ping, "abc") + ClientFrame(continuation, "lo, ") +
        ClientFrame(pong, "") + ClientFrame(ping, "") + ClientFrame(finContinuation, "world") +
        ClientFrame(finBinary, "bin") + ClientFrame(finText, "second") + ClientFrame(ping, "end");
    for (const std::size_t chunk : {bytes.size(), std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(chunk);
        Peer peer = Open(ch_);
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            peer.Send(std::string_view(bytes).substr(at, chunk));
            // One read of the server per chunk.
            ASSERT_TRUE(peer.Drained());
        }
        EXPECT_EQ(ReadFrame(peer.client), (Frame{pong, "abc"}));
        EXPECT_EQ(ReadFrame(peer.client), (Frame{pong, ""}));
        EXPECT_EQ(ReadFrame(peer.client), (Frame{pong, "end"}));
        EXPECT_TRUE(LogHasInOrder({"Got a text message from listener: Hello, world",
                                   "Got unsupported message. Ignoring...",
                                   "Got a text message from listener: second"}));
        peer.Send(ClientFrame(close, ClosePayload(1000)));
        EXPECT_EQ(ReadFrame(peer.client), (Frame{close, ClosePayload(1000)}));
        ExpectGone(peer, *ch_, 0);
    }
}

// The message being joined grows with the bytes that arrive: a frame that declares the whole
// limit commits no memory for it. A message over the limit, in one frame or joined, is answered
// with close 1009 and ends the connection.
TEST_F(OneLoop, MessageGrowsAsBytesArriveAndTheLimitIsClose1009) {
    constexpr std::size_t limit = std::size_t{16} << 20;
    const std::string tooLong = ClosePayload(1009);
    {
        Peer peer = Open(ch_);
        peer.Send(ClientHead(finText, limit + 1));
        EXPECT_EQ(ReadFrame(peer.client), (Frame{close, tooLong}));
        ExpectGone(peer, *ch_, 0);
    }
    Peer peer = Open(ch_);
    HeapWatch heap;
    constexpr std::size_t first = std::size_t{256} << 10;
    peer.Send(ClientHead(text, limit) + Masked(std::string(first, 'a')));
    ASSERT_TRUE(peer.Drained());
    On(0, [] {});  // what the server read has been gone through
    EXPECT_LT(heap.Grown(), std::size_t{4} << 20);
    // The rest of the frame fills the limit exactly; one more byte goes over it.
    peer.Send(Masked(std::string(limit - first, 'a'), first));
    peer.Send(ClientFrame(finContinuation, "a"));
    EXPECT_EQ(ReadFrame(peer.client), (Frame{close, tooLong}));
    ExpectGone(peer, *ch_, 0);
    EXPECT_TRUE(LogHasInOrder(
        {"Reading error caught: websocket: read limit exceeded. Closing READ routine.",
         "PUSH routine got shutdown message from READ routine. Closing PUSH routine"}));
}

// A frame that breaks the protocol is answered with close 1002 and its reason and ends the
// connection; what follows it is never read.
TEST_F(OneLoop, ProtocolErrorsAreAnsweredWithClose1002) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"unmasked", ClientFrame(finText, "x", false), "incorrect mask flag"},
        {"reserved bits", ClientFrame(0xc1, "x"), "unexpected reserved bits 0x40"},
        {"unknown opcode", ClientFrame(0x83, "x"), "unknown opcode 3"},
        {"fragmented ping", ClientFrame(0x09, "x"), "control frame not final"},
        {"long ping", ClientFrame(ping, std::string(126, 'p')), "control frame length > 125"},
        {"bad close code", ClientFrame(close, ClosePayload(999)), "invalid close code"},
        {"bad close text", ClientFrame(close, ClosePayload(1000, "\xff")),
         "invalid utf8 payload in close frame"},
        {"continuation first", ClientFrame(finContinuation, "x"),
         "continuation after final message frame"},
        {"text inside a message", ClientFrame(text, "a") + ClientFrame(finText, "b"),
         "message start before final message frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer = Open(ch_);
        peer.Send(c.bytes + ClientFrame(finText, "after"));
        const auto answer = ReadFrame(peer.client);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->b0, close);
        EXPECT_EQ(answer->payload.substr(0, 2), ClosePayload(1002));
        ExpectGone(peer, *ch_, 0);
        EXPECT_TRUE(LogHasInOrder({"Reading error caught: websocket: " + c.reason}));
    }
    EXPECT_EQ(LogCount("Got a text message from listener"), 0u);
}

// The client's close: the handler logs its code, the answer echoes it (empty for none), the
// push side takes the notice and ends before the read side, the count is lowered once.
TEST_F(OneLoop, ClientCloseIsEchoedAndEndsBothSides) {
    struct Case {
        std::string payload;
        std::string handlerLine;
        int code;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {ClosePayload(1000), "Regular shutdown (1000)", 1000, ClosePayload(1000)},
        {ClosePayload(1001, "away"), "Client going away (1001)", 1001, ClosePayload(1001)},
        {"", "No status shutdown (1005)", 1005, ""},
        {"\x03", "No status shutdown (1005)", 1005, ""},
        {ClosePayload(4321, "bye"), "Shutdown of connection with code: 4321", 4321,
         ClosePayload(4321)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handlerLine);
        Peer peer = Open(ch_);
        const std::string code = std::to_string(c.code);
        peer.Send(ClientFrame(close, c.payload));
        EXPECT_EQ(ReadFrame(peer.client), (Frame{close, c.answer}));
        ExpectGone(peer, *ch_, 0);
        EXPECT_TRUE(
            LogHasInOrder({c.handlerLine, "Sending shutdown signal. Shutdown code: " + code,
                           "PUSH routine got client disconnect message. Closing PUSH routine",
                           "Reading error caught: websocket: close " + code}));
    }
}

// A publish reaches the subscriber; texts published while it was busy go out together, every
// one taken before any is written.
TEST_F(OneLoop, PublishesAreDeliveredAndBatched) {
    Peer peer = Open(ch_);
    std::vector<std::string> texts = {"one", std::string(70000, 'x'), "three", "four", "five"};
    std::atomic<std::size_t> copies{0};
    On(0, [&] {
        for (const auto& t : texts) {
            subs_->SubscriberChannel->Publish(std::make_shared<const std::string>(t),
                                              [&](std::size_t n) { copies += n; });
        }
    });
    for (const auto& t : texts) {
        EXPECT_EQ(ReadFrame(peer.client), (Frame{finText, t}));
    }
    EXPECT_TRUE(Eventually([&] { return copies.load() == texts.size(); }));
    // The write's log lines follow the write: the client may read the frames first.
    EXPECT_TRUE(Eventually(
        [&] { return LogCount("PUSH routine successfully posted data") == texts.size(); }));
    const std::string log = Log();
    EXPECT_LT(log.rfind("PUSH routine received data: five"),
              log.find("PUSH routine successfully posted data"))
        << Shortened(log);
    peer.Send(ClientFrame(close, ClosePayload(1000)));
    EXPECT_EQ(ReadFrame(peer.client), (Frame{close, ClosePayload(1000)}));
    ExpectGone(peer, *ch_, 0);
}

// A subscriber whose socket takes nothing more takes no further text until its write ends; the
// write's deadline (the ping period) fails it, and the next ping ends the connection.
TEST_F(OneLoop, SubscriberThatStopsReadingHoldsItsTextsAndIsEnded) {
    SetPingInterval(1);
    Peer peer = Open(ch_, 0, 16 << 10);
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::size_t> bigTaken;
    std::promise<std::chrono::steady_clock::time_point> nextTaken;
    On(0, [&] {
        subs_->SubscriberChannel->Publish(
            std::make_shared<const std::string>(std::size_t{1} << 20, 'b'),
            [&](std::size_t n) { bigTaken.set_value(n); });
        subs_->SubscriberChannel->Publish(
            std::make_shared<const std::string>("next"),
            [&](std::size_t) { nextTaken.set_value(std::chrono::steady_clock::now()); });
    });
    EXPECT_EQ(bigTaken.get_future().get(), 1u);
    // Taken only once the stuck write has failed at its deadline, a period after the start.
    EXPECT_GE(nextTaken.get_future().get() - start, 500ms);
    EXPECT_TRUE(peer.Ended());
    EXPECT_EQ(ch_->Listeners.load(), 0);
    // Whether "next" was taken (and refused) before the ping depends on which of the two
    // deadlines the wheel ran first; either way nothing more was written.
    EXPECT_TRUE(LogHasInOrder(
        {"Cannot ping client. Considering it disconnected.", "Closing PUSH routine"}));
    EXPECT_EQ(LogCount("PUSH routine successfully posted data"), 0u);
}

// Each pong moves the read deadline to the next ping's deadline plus two seconds; while pongs
// come the connection lives on, and once they stop it ends on that deadline.
TEST_F(OneLoop, PongsMoveTheReadDeadlineAndAMissingPongEndsTheConnection) {
    SetPingInterval(1);
    Peer peer = Open(ch_);
    const auto pongsUntil = std::chrono::steady_clock::now() + 4500ms;
    auto lastPong = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < pongsUntil) {
        const auto frame = ReadFrame(peer.client);
        ASSERT_EQ(frame, (Frame{ping, ""})) << "the connection ended while pongs came";
        peer.Send(ClientFrame(pong, ""));
        lastPong = std::chrono::steady_clock::now();
    }
    // The pings go on; the read deadline ends the connection.
    while (std::chrono::steady_clock::now() - lastPong < 20s && ReadFrame(peer.client)) {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - lastPong, 20s) << "no read deadline";
    EXPECT_GE(std::chrono::steady_clock::now() - lastPong, 2s);
    EXPECT_TRUE(peer.Ended());
    EXPECT_EQ(ch_->Listeners.load(), 0);
    EXPECT_GE(LogCount("Pong handler triggered"), 3u);
    EXPECT_TRUE(LogHasInOrder(
        {"Set read deadline to", "Reading error caught: read tcp", "i/o timeout",
         "PUSH routine got shutdown message from READ routine. Closing PUSH routine"}));
}

net::awaitable<void> putCloseSignal(std::shared_ptr<models::Subscribers> subs) {
    co_await subs->PublisherChannel->Put(models::ChannelCloseSignal);
}

// The channel's close signal, taken by a waiting push side or by one counted while the close
// had begun: a close frame, then both sides end, the count left to the close.
TEST_F(OneLoop, CloseSignalWritesCloseAndEndsBothSides) {
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing);
        auto ch = std::make_shared<models::Channel>();
        if (closing) {
            models::MarkClosing(*ch);
        }
        Peer peer = Open(ch);
        if (!closing) {
            net::co_spawn(loops_.At(0), putCloseSignal(models::CurrentSubscribers(*ch)),
                          net::detached);
        }
        EXPECT_EQ(ReadFrame(peer.client), (Frame{close, ""}));
        ExpectGone(peer, *ch, closing ? 0 : 1);
        EXPECT_TRUE(LogHasInOrder(
            {"PUSH routine received CLOSE signal", "PUSH routine closed", "Reading error caught"}));
    }
}

}  // namespace
}  // namespace connection_test
