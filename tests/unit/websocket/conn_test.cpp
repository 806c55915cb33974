/*
 * Drives an accepted Conn from a raw client socket over loopback and checks both what its calls
 * return and which bytes reach the client. Each scenario is a coroutine that opens its own peers
 * and is run to its end, under a time limit, by a small TEST_F. Operations that must overlap are
 * spawned on the connection's executor and report through optionals that the scenario polls. Read
 * errors are expected to repeat, so a case that ends the read side needs a fresh connection.
 */
#include "websocket/conn.h"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "websocket/connFixture.h"

namespace websocket::testing {
namespace {

// Reads one message on the connection's strand into *out.
net::awaitable<void> readInto(std::shared_ptr<Conn> conn, std::optional<ReadResult>* out) {
    // The shared_ptr parameter lives in the coroutine frame and keeps the connection alive. `out`
    // is a bare pointer, so whoever starts this must keep the slot alive until it is set.
    auto r = co_await conn->ReadMessage();
    *out = std::move(r);
}

// Starts a read on the connection's strand; *out is set when it ends.
void startRead(const std::shared_ptr<Conn>& conn, std::optional<ReadResult>* out) {
    // With detached nobody receives the coroutine's outcome, so the slot is the one sign that the
    // read has ended.
    net::co_spawn(conn->get_executor(), readInto(conn, out), net::detached);
}

net::awaitable<void> writeTextInto(std::shared_ptr<Conn> conn, std::string text,
                                   std::optional<Error>* out) {
    auto ec = co_await conn->WriteText(std::make_shared<const std::string>(std::move(text)));
    *out = ec;
}

net::awaitable<void> writeControlInto(std::shared_ptr<Conn> conn, Opcode op, std::string payload,
                                      std::optional<Error>* out) {
    // Five seconds is ample for the control frame to wait behind a large write without giving up.
    auto ec = co_await conn->WriteControl(op, std::move(payload), Conn::Clock::now() + 5s);
    *out = ec;
}

template <class T>
net::awaitable<void> waitFor(const std::optional<T>* slot) {
    // Polling needs no lock because Run drives the io_context from a single thread. There is no
    // time limit here; a slot that stays empty ends in Run's timeout.
    while (!slot->has_value()) {
        co_await Sleep(2ms);
    }
}

// Expects the read to fail with `text`, and to fail the same way again.
net::awaitable<void> expectReadError(std::shared_ptr<Conn> conn, std::string text) {
    auto first = co_await conn->ReadMessage();
    // EXPECT and an `if` stand in for ASSERT, whose plain `return` does not compile in a
    // coroutine.
    EXPECT_FALSE(first);
    if (!first) {
        EXPECT_EQ(first.error().text, text);
    }
    auto again = co_await conn->ReadMessage();
    EXPECT_FALSE(again);
    if (!again) {
        EXPECT_EQ(again.error().text, text);
    }
}

net::awaitable<void> messagesScenario() {
    auto p = co_await OpenPeer();
    EXPECT_EQ(p.answer, ExpectedAnswer);
    const std::string big(100000, 'z');
    // 0x01, 0x00 and 0x80 carry "Hel", "l" and "o" as one message, with the ping 0x89 between the
    // fragments, which must not disturb the joining. The 100000-byte message exceeds 0xffff and so
    // uses the 8-byte length form.
    co_await Send(p.client, ClientFrame(0x81, "hello") + ClientFrame(0x82, "\x01\x02") +
                                ClientFrame(0x01, "Hel") + ClientFrame(0x89, "p1") +
                                ClientFrame(0x00, "l") + ClientFrame(0x80, "o") +
                                ClientFrame(0x81, big) + ClientFrame(0x81, ""));
    struct Want {
        MessageType type;
        std::string data;
    };
    const Want wants[] = {{MessageType::Text, "hello"},
                          {MessageType::Binary, "\x01\x02"},
                          {MessageType::Text, "Hello"},
                          {MessageType::Text, big},
                          {MessageType::Text, ""}};
    for (const auto& w : wants) {
        auto r = co_await p.conn->ReadMessage();
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        if (r) {
            EXPECT_EQ(r->type, w.type);
            EXPECT_EQ(r->data, w.data);
        }
    }
    // The ping is answered from within ReadMessage, so the pong is waiting by now: 0x8a with the
    // ping's own payload.
    auto pong = co_await ReadFrame(p.client);
    EXPECT_EQ(pong, (Frame{0x8a, "p1"}));

    // A frame trickling in one byte at a time.
    const std::string slow = ClientFrame(0x81, std::string(300, 's'));
    for (char c : slow) {
        co_await Send(p.client, std::string(1, c));
    }
    auto r = co_await p.conn->ReadMessage();
    EXPECT_TRUE(r && r->data == std::string(300, 's'));
}

TEST_F(ConnTest, ReadsJoinedMessagesAndAnswersPings) {
    Run(messagesScenario());
}

net::awaitable<void> leftoverScenario() {
    // The three bytes are handed to Accept as data that came in before the handshake answer; it
    // must refuse and leave conn null.
    auto p = co_await OpenPeer("GET");
    EXPECT_EQ(p.conn, nullptr);
    char c;
    // as_tuple delivers the error as a value instead of throwing it. End of stream with zero bytes
    // shows that no part of a 101 answer was sent.
    auto [ec, n] =
        co_await p.client.async_read_some(net::buffer(&c, 1), net::as_tuple(net::use_awaitable));
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_EQ(n, 0u);
}

TEST_F(ConnTest, LeftoverBytesCloseWithoutAnswer) {
    Run(leftoverScenario());
}

net::awaitable<void> pongScenario() {
    auto p = co_await OpenPeer();
    std::vector<std::string> seen;
    // The handler keeps a reference to `seen`, which must outlive every read that can call it.
    p.conn->SetPongHandler([&seen](std::string_view data) {
        seen.emplace_back(data);
        // The size is taken after the push: 1 at "a1" gives no error, 2 at "b2" gives
        // invalid_argument.
        return seen.size() < 2 ? Error{}
                               : Error(boost::system::errc::invalid_argument,
                                       boost::system::generic_category());
    });
    co_await Send(p.client, ClientFrame(0x8a, "a1") + ClientFrame(0x81, "t") +
                                ClientFrame(0x8a, "b2") + ClientFrame(0x81, "never"));
    // This read passes over pong "a1" and returns "t". The next one meets "b2", whose handler
    // error becomes the read's error with no prefix, and "never" is not delivered.
    auto r = co_await p.conn->ReadMessage();
    EXPECT_TRUE(r && r->data == "t");
    co_await expectReadError(p.conn, "Invalid argument");
    EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2"}));
}

TEST_F(ConnTest, PongHandlerSeesPayloadAndItsErrorEndsTheRead) {
    Run(pongScenario());
}

net::awaitable<void> closeScenario() {
    struct Case {
        std::string_view name;
        std::string payload;
        std::string echo;
        int code;
        std::string text;
    };
    // A close code takes two bytes, 1000 being 0x03 0xE8. A payload of none or one byte holds no
    // code, so it is reported as 1005 and echoed empty. For 4000 the reason shows in the error
    // text but is left out of the echo.
    const Case cases[] = {
        {"1000", ClosePayload(1000), ClosePayload(1000), 1000, "websocket: close 1000 (normal)"},
        {"empty", "", "", 1005, "websocket: close 1005 (no status)"},
        {"one byte", "\x03", "", 1005, "websocket: close 1005 (no status)"},
        {"4000 with reason", ClosePayload(4000, "reason"), ClosePayload(4000), 4000,
         "websocket: close 4000: reason"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = co_await OpenPeer();
        co_await Send(p.client, ClientFrame(0x88, c.payload));
        auto r = co_await p.conn->ReadMessage();
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().code, Errc::Closed);
            EXPECT_EQ(r.error().closeCode, c.code);
        }
        co_await expectReadError(p.conn, c.text);
        auto echo = co_await ReadFrame(p.client);
        EXPECT_EQ(echo, (Frame{0x88, c.echo}));
        // The echo was a close frame: nothing more may be written.
        auto text = co_await p.conn->WriteText(std::make_shared<const std::string>("late"));
        EXPECT_EQ(text, Errc::CloseSent);
        auto ping = co_await p.conn->WriteControl(Opcode::Ping, "", Conn::Clock::now() + 1s);
        EXPECT_EQ(ping, Errc::CloseSent);
        EXPECT_EQ(text.message(), "websocket: close sent");
    }
}

TEST_F(ConnTest, CloseFramesAreEchoedAndEndTheRead) {
    Run(closeScenario());
}

net::awaitable<void> pingAfterCloseSentScenario() {
    // After our close frame a ping goes unanswered, and the read carries on.
    auto p = co_await OpenPeer();
    // An empty Error converts to false, so EXPECT_FALSE on a write means that it succeeded.
    auto closed = co_await p.conn->WriteControl(Opcode::Close, "", Conn::Clock::now() + 1s);
    EXPECT_FALSE(closed);
    co_await Send(p.client, ClientFrame(0x89, "p") + ClientFrame(0x81, "after"));
    auto r = co_await p.conn->ReadMessage();
    EXPECT_TRUE(r && r->data == "after");
    auto close = co_await ReadFrame(p.client);
    EXPECT_EQ(close, (Frame{0x88, ""}));
    // Closing our end gives the client an end of stream, so that it can read to the end and show
    // that nothing followed the close frame.
    p.conn->Close();
    std::string rest;
    // This read has no size to reach and runs until an error, so eof is the expected outcome.
    auto [ec, n] = co_await net::async_read(p.client, net::dynamic_buffer(rest),
                                            net::as_tuple(net::use_awaitable));
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_EQ(rest, "") << "no pong after the close frame";
}

TEST_F(ConnTest, PingAfterCloseSentIsIgnored) {
    Run(pingAfterCloseSentScenario());
}

net::awaitable<Error> slowCloseHandler(std::vector<std::string>* log, Conn* conn, int code,
                                       std::string text) {
    log->push_back("handler " + std::to_string(code) + " " + text);
    // The pause makes the handler suspend. If the read did not wait for it, the close error would
    // be logged ahead of "echo written".
    co_await Sleep(30ms);
    auto ec =
        co_await conn->WriteControl(Opcode::Close, ClosePayload(code), Conn::Clock::now() + 1s);
    log->push_back(ec ? "echo failed" : "echo written");
    // An empty Error from the handler lets the read end with the close error itself.
    co_return Error{};
}

net::awaitable<void> closeHandlerScenario() {
    auto p = co_await OpenPeer();
    std::vector<std::string> log;
    // The handler is stored in the connection, so capturing the shared_ptr would make the
    // connection own itself and never be freed.
    Conn* raw = p.conn.get();
    p.conn->SetCloseHandler([&log, raw](int code, std::string text) {
        // The lambda is a plain function that passes its captures on as arguments; the coroutine
        // frame then has its own copies and does not refer to the lambda.
        return slowCloseHandler(&log, raw, code, std::move(text));
    });
    co_await Send(p.client, ClientFrame(0x88, ClosePayload(1001, "bye")));
    auto r = co_await p.conn->ReadMessage();
    log.push_back(r ? "read ok" : r.error().text);
    EXPECT_EQ(log, (std::vector<std::string>{"handler 1001 bye", "echo written",
                                             "websocket: close 1001 (going away): bye"}));
    auto echo = co_await ReadFrame(p.client);
    EXPECT_EQ(echo, (Frame{0x88, ClosePayload(1001)}));
}

TEST_F(ConnTest, ReadWaitsForASuspendingCloseHandler) {
    Run(closeHandlerScenario());
}

net::awaitable<void> protocolErrorScenario() {
    struct Case {
        std::string sent;
        std::string reason;
    };
    // The first byte holds the final bit 0x80, reserved bits 0x70 and the opcode in the low four:
    // 0xc1 & 0x70 is 0x40, and 0xe1 & 0x70 is 0x60. 0x80 continues a message that was not begun,
    // and 0x09 is a ping without the final bit.
    const Case cases[] = {
        {ClientFrame(0xc1, "x"), "unexpected reserved bits 0x40"},
        {ClientFrame(0xe1, "x"), "unexpected reserved bits 0x60"},
        {ClientFrame(0x80, "x"), "continuation after final message frame"},
        {ClientFrame(0x83, "x"), "unknown opcode 3"},
        {ClientFrame(0x89, std::string(126, 'p')), "control frame length > 125"},
        {ClientFrame(0x09, "x"), "control frame not final"},
        {ClientFrame(0x01, "a") + ClientFrame(0x81, "b"),
         "message start before final message frame"},
        {ClientFrame(0x81, "x", false), "incorrect mask flag"},
        {ClientFrame(0x88, ClosePayload(1006)), "invalid close code"},
        {ClientFrame(0x88, ClosePayload(1000, "\xff")), "invalid utf8 payload in close frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto p = co_await OpenPeer();
        co_await Send(p.client, c.sent);
        // One reason text serves twice: after "websocket: " in the read error, and after code 1002
        // in the close frame sent to the client.
        co_await expectReadError(p.conn, "websocket: " + c.reason);
        auto close = co_await ReadFrame(p.client);
        EXPECT_EQ(close, (Frame{0x88, ClosePayload(1002, c.reason)}));
    }
}

TEST_F(ConnTest, ProtocolErrorsWriteClose1002) {
    Run(protocolErrorScenario());
}

net::awaitable<void> readLimitScenario() {
    auto p = co_await OpenPeer();
    p.conn->SetReadLimit(10);
    // The limit covers the joined message, not the frame. Ten bytes just fit, while the fragments
    // of 6 and 5 each fit alone but make 11.
    co_await Send(p.client, ClientFrame(0x81, std::string(10, 'a')) +
                                ClientFrame(0x01, std::string(6, 'b')) +
                                ClientFrame(0x80, std::string(5, 'c')));
    auto first = co_await p.conn->ReadMessage();
    EXPECT_TRUE(first && first->data.size() == 10);
    co_await expectReadError(p.conn, "websocket: read limit exceeded");
    auto close = co_await ReadFrame(p.client);
    EXPECT_EQ(close, (Frame{0x88, ClosePayload(1009)}));
}

TEST_F(ConnTest, MessageOverTheLimitWritesClose1009) {
    Run(readLimitScenario());
}

net::awaitable<void> endOfStreamScenario() {
    const std::string eofText = "websocket: close 1006 (abnormal closure): unexpected EOF";
    // The stream ends before any frame, inside one, and after a whole one. The full frame is 2
    // header bytes, 4 mask bytes and 3 of payload, so cutting at 4 stops halfway through the mask.
    for (const std::string& sent :
         {std::string(), ClientFrame(0x81, "abc").substr(0, 4), ClientFrame(0x81, "abc")}) {
        SCOPED_TRACE(sent.size());
        auto p = co_await OpenPeer();
        if (!sent.empty()) {
            co_await Send(p.client, sent);
        }
        // Shutting down the sending side ends the stream for the server while the client socket
        // stays open.
        p.client.shutdown(tcp::socket::shutdown_send);
        // Only the nine-byte row holds a complete message, which must be delivered before the end
        // of the stream is reported.
        if (sent.size() > 4) {
            auto r = co_await p.conn->ReadMessage();
            EXPECT_TRUE(r && r->data == "abc");
        }
        co_await expectReadError(p.conn, eofText);
    }
}

TEST_F(ConnTest, StreamEndWithoutCloseIs1006) {
    Run(endOfStreamScenario());
}

net::awaitable<void> networkErrorScenario() {
    {
        auto p = co_await OpenPeer();
        // The prefix is built from the client's endpoints, which cannot be asked for once the
        // socket is closed.
        const auto prefix = p.NetPrefix("read");
        // Lingering for zero seconds makes close() reset the connection instead of ending it in
        // order, which produces the "reset by peer" error.
        p.client.set_option(net::socket_base::linger(true, 0));
        p.client.close();
        co_await expectReadError(p.conn, prefix + "connection reset by peer");
    }
    {
        // A deadline that passes while the read waits, and one already past.
        auto p = co_await OpenPeer();
        EXPECT_FALSE(p.conn->SetReadDeadline(Conn::Clock::now() + 30ms));
        co_await expectReadError(p.conn, p.NetPrefix("read") + "i/o timeout");
        auto q = co_await OpenPeer();
        EXPECT_FALSE(q.conn->SetReadDeadline(Conn::Clock::now() - 1ms));
        co_await expectReadError(q.conn, q.NetPrefix("read") + "i/o timeout");
    }
    {
        // Our own Close while a read waits.
        auto p = co_await OpenPeer();
        std::optional<ReadResult> got;
        startRead(p.conn, &got);
        // The pause lets the spawned read reach its wait, so that Close interrupts a pending read.
        co_await Sleep(10ms);
        p.conn->Close();
        co_await waitFor(&got);
        EXPECT_FALSE(*got);
        if (!*got) {
            EXPECT_EQ(got->error().text, p.NetPrefix("read") + "use of closed network connection");
            EXPECT_EQ(got->error().code, Errc::ConnClosed);
        }
        // Once closed, the connection answers even this call with an error, where the calls above
        // gave none.
        EXPECT_TRUE(p.conn->SetReadDeadline(std::nullopt));
    }
}

TEST_F(ConnTest, NetworkReadErrors) {
    Run(networkErrorScenario());
}

net::awaitable<void> deadlineMovesScenario() {
    // A deadline moved into the future (as the pong handler does) keeps the read alive.
    auto p = co_await OpenPeer();
    Conn* raw = p.conn.get();
    p.conn->SetPongHandler(
        [raw](std::string_view) { return raw->SetReadDeadline(Conn::Clock::now() + 500ms); });
    // The read would end at 150 ms. The pong sent at about 20 ms moves that to about 520 ms, so at
    // about 220 ms the read must still be waiting and can take the message.
    EXPECT_FALSE(p.conn->SetReadDeadline(Conn::Clock::now() + 150ms));
    std::optional<ReadResult> got;
    startRead(p.conn, &got);
    co_await Sleep(20ms);
    co_await Send(p.client, ClientFrame(0x8a, ""));
    co_await Sleep(200ms);
    EXPECT_FALSE(got.has_value()) << "the first deadline still applied";
    co_await Send(p.client, ClientFrame(0x81, "in time"));
    co_await waitFor(&got);
    EXPECT_TRUE(*got && (*got)->data == "in time");
}

TEST_F(ConnTest, MovedReadDeadline) {
    Run(deadlineMovesScenario());
}

net::awaitable<void> writeTimeoutScenario() {
    auto p = co_await OpenPeer();
    // The client reads nothing, so this cannot finish.
    std::optional<ReadResult> got;
    startRead(p.conn, &got);
    // 64 << 20 is 64 MiB, meant to be far more than the socket buffers hold, so the write stays
    // unfinished until its deadline.
    const auto huge = std::make_shared<const std::string>(64 << 20, 'h');
    auto ec = co_await p.conn->WriteText(huge, Conn::Clock::now() + 100ms);
    EXPECT_EQ(ec, Errc::WriteTimeout);
    EXPECT_EQ(ec.message(), "websocket: write timeout");
    // Part of a frame may already be out, and a new frame would be taken for the rest of its
    // payload. The timeout therefore stays as the result of later writes.
    auto again = co_await p.conn->WriteText(std::make_shared<const std::string>("x"));
    EXPECT_EQ(again, Errc::WriteTimeout);
    // The read was not cancelled with the write.
    co_await Send(p.client, ClientFrame(0x81, "still reading"));
    co_await waitFor(&got);
    EXPECT_TRUE(*got && (*got)->data == "still reading");
}

TEST_F(ConnTest, WriteTimeoutSticksAndSparesTheRead) {
    Run(writeTimeoutScenario());
}

net::awaitable<void> turnTimeoutScenario() {
    auto p = co_await OpenPeer();
    std::optional<Error> stuck;
    // This write has no deadline and holds the turn to write until Close ends it.
    net::co_spawn(p.conn->get_executor(), writeTextInto(p.conn, std::string(64 << 20, 'h'), &stuck),
                  net::detached);
    co_await Sleep(10ms);
    auto ping = co_await p.conn->WriteControl(Opcode::Ping, "", Conn::Clock::now() + 50ms);
    // The ping runs out of time while still queued behind the large text, and giving up must leave
    // that write running.
    EXPECT_EQ(ping, Errc::WriteTimeout);
    EXPECT_FALSE(stuck.has_value());
    p.conn->Close();
    // The spawned write stores its result in this frame's `stuck`, so the scenario must not return
    // before that has happened.
    co_await waitFor(&stuck);
    EXPECT_EQ(*stuck, Errc::ConnClosed);
    auto after = co_await p.conn->WriteControl(Opcode::Ping, "", Conn::Clock::now() + 50ms);
    EXPECT_EQ(after, Errc::ConnClosed);
}

TEST_F(ConnTest, ControlFrameGivesUpWaitingForItsTurn) {
    Run(turnTimeoutScenario());
}

net::awaitable<void> wholeFramesScenario() {
    auto p = co_await OpenPeer();
    const std::string big(16 << 20, 'a');
    std::optional<Error> first, ping, second, tooLong;
    const auto ex = p.conn->get_executor();
    // The writes are spawned in the order in which their frames must arrive. At 16 MiB the first
    // is still under way when the others ask for the turn, so a ping that cut in would land inside
    // its payload.
    net::co_spawn(ex, writeTextInto(p.conn, big, &first), net::detached);
    net::co_spawn(ex, writeControlInto(p.conn, Opcode::Ping, "x", &ping), net::detached);
    net::co_spawn(ex, writeTextInto(p.conn, "b", &second), net::detached);
    // 126 bytes is one over the limit for a control frame; it is refused, and no such frame
    // appears among those expected.
    net::co_spawn(ex, writeControlInto(p.conn, Opcode::Ping, std::string(126, 'p'), &tooLong),
                  net::detached);
    const Frame expected[] = {{0x81, big}, {0x89, "x"}, {0x81, "b"}};
    for (const auto& want : expected) {
        auto f = co_await ReadFrame(p.client);
        EXPECT_EQ(f, want);
    }
    // The second text is last in the queue, so once it is done the first text and the ping are
    // done too.
    co_await waitFor(&second);
    EXPECT_FALSE(*first);
    EXPECT_FALSE(*ping);
    EXPECT_FALSE(*second);
    EXPECT_EQ(*tooLong, Errc::BadControlFrame);
}

TEST_F(ConnTest, ConcurrentWritesAreWholeFramesInOrder) {
    Run(wholeFramesScenario());
}

// A batch goes out in one write when the socket takes it; one the socket takes only in part keeps
// the write turn until WriteTexts finishes it, so a frame waiting for its turn (a ping) follows
// the whole batch instead of landing inside it.
net::awaitable<void> batchScenario() {
    auto p = co_await OpenPeer();
    using Texts = std::vector<std::shared_ptr<const std::string>>;
    const Texts small{std::make_shared<const std::string>("one"),
                      std::make_shared<const std::string>(std::string(300, 't'))};
    // The refusal must come before any byte is written, since a partly sent batch could not be
    // withdrawn.
    const Texts tooMany(Conn::MaxBatch + 1, small[0]);
    const auto refused = p.conn->TryWriteTexts(tooMany);
    EXPECT_EQ(refused.ec, Errc::BatchTooLarge);
    EXPECT_EQ(refused.written, 0u);
    const auto now = p.conn->TryWriteTexts(small);
    EXPECT_TRUE(now.finished);
    EXPECT_FALSE(now.ec);
    // `written` counts headers too: 2 + 3 for "one", and 4 + 300 for the longer text, whose length
    // needs two extra bytes.
    EXPECT_EQ(now.written, 2 + 3 + 4 + 300u);

    // 8 MiB with an idle client leaves the batch partly written, and the short second text shows
    // that the rest of the batch follows as well.
    const Texts large{std::make_shared<const std::string>(std::string(8 << 20, 'a')),
                      std::make_shared<const std::string>("after")};
    const auto part = p.conn->TryWriteTexts(large);
    EXPECT_FALSE(part.finished) << "the client reads nothing yet";
    EXPECT_FALSE(part.ec);
    if (part.finished) {
        co_return;
    }
    const auto busy = p.conn->TryWriteTexts(small);
    EXPECT_FALSE(busy.finished);
    EXPECT_EQ(busy.written, 0u) << "the turn is held for the rest of the batch";
    std::optional<Error> ping;
    net::co_spawn(p.conn->get_executor(), writeControlInto(p.conn, Opcode::Ping, "p", &ping),
                  net::detached);
    co_await Sleep(10ms);
    // The ping is queued but must not finish while the unfinished batch holds the turn.
    EXPECT_FALSE(ping.has_value());

    std::optional<Error> rest;
    // The lambda captures nothing and takes what it needs as parameters, because the closure is
    // gone after this statement while the coroutine runs on with its own copies.
    net::co_spawn(
        p.conn->get_executor(),
        [](std::shared_ptr<Conn> conn, Texts texts, std::size_t written,
           std::optional<Error>* out) -> net::awaitable<void> {
            // The same batch is passed again with the byte count already sent, so that writing
            // resumes there, even in the middle of a frame.
            auto ec = co_await conn->WriteTexts(texts, std::nullopt, written);
            *out = ec;
        }(p.conn, large, part.written, &rest),
        net::detached);
    // "one" and the 300-byte text appear once, from the batch that finished; the refused batch and
    // the one that found the turn taken left no bytes.
    const Frame expected[] = {{0x81, "one"},
                              {0x81, std::string(300, 't')},
                              {0x81, *large[0]},
                              {0x81, "after"},
                              {0x89, "p"}};
    for (const auto& want : expected) {
        auto f = co_await ReadFrame(p.client);
        EXPECT_EQ(f, want);
    }
    co_await waitFor(&ping);
    EXPECT_FALSE(*rest);
    EXPECT_FALSE(*ping);
}

TEST_F(ConnTest, BatchedTextsAreWholeFramesInOrder) {
    Run(batchScenario());
}

}  // namespace
}  // namespace websocket::testing
