#pragma once

// One subscriber connection after the opening handshake, served by one object on its loop.
//
// The object is the connection's only owner of its socket and plays every part of it: the push
// worker (texts, pings, the close signal and the end of the connection), the read worker (whole
// messages, the control frames met on the way, the close-frame and pong handlers) and the relay
// worker (its texts go to the hook). Each side is an explicit state rather than a coroutine:
// while idle the connection holds its socket and its reactor registration, one readiness wait
// on the socket, its places on the channel's queues (linked, not allocated per wait) and one
// entry on the loop's timer wheel for its next ping.
//
// Every member runs on the connection's loop; only the channel's queues are touched from other
// threads, through their own locks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "models/channel.h"
#include "models/subscribers.h"
#include "rendezvous/parkedSelect.h"
#include "rendezvous/timerWheel.h"
#include "tls/session.h"
#include "tls/transport.h"
#include "websocket/errors.h"
#include "websocket/frame.h"
#include "websocket/messageReader.h"

namespace connection {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Sides alive now, for a test build's counters and for soak checks.
struct LiveWorkers {
    std::int64_t push;
    std::int64_t read;
    std::int64_t relay;
};
LiveWorkers CountLiveWorkers();

// A stop that closes the subscribers cleanly needs to find them: once this is called (at
// start-up, before serving), every connection is kept in one process-wide list from the moment
// it is made until both its push and read sides have ended. Without it nothing is kept.
void KeepOpenSubscribers();
// From any thread: tells every connection in that list to close with 1001 "going away". Each
// does it on its own loop through its push side, after the write under way, if any; the
// connection then ends as when a subscriber closes (the close answer it waits for is the
// subscriber's own close frame). Returns how many were told.
std::size_t SendGoingAway();
// Connections in that list, from any thread.
std::size_t OpenSubscribers();

class Subscriber : public std::enable_shared_from_this<Subscriber> {
    struct Token {};
    friend std::size_t SendGoingAway();

public:
    using Clock = std::chrono::steady_clock;

    // Takes the connection over on its socket's loop (the calling thread) and takes its places
    // on the channel's queues: SubscriberChannel, PublisherChannel and, with `relay`,
    // SubscriberMessagesChannel. They exist before the listener count is raised, so a publish
    // or a close that runs meanwhile waits for this connection instead of giving up on it.
    // The connection pings every `pingInterval` (ticker::PingPeriod()).
    static std::shared_ptr<Subscriber> Make(tcp::socket socket, tcp::endpoint local,
                                            tcp::endpoint remote,
                                            std::shared_ptr<models::Channel> ch, bool relay,
                                            tls::Session tls = {});

    // Starts serving, once counted: the push side starts after what the loop has queued now,
    // the read side after it. With `closing` (the channel's close had begun when the connection
    // was counted) the push side serves as if the close signal were the first thing it took.
    void Start(bool closing);

    Subscriber(Token, tcp::socket socket, tcp::endpoint local, tcp::endpoint remote,
               std::shared_ptr<models::Channel> ch, tls::Session tls);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

private:
    struct Outgoing;

    // An entry of the loop's wheel that calls one member of its connection.
    template <void (Subscriber::*Fn)()>
    struct Alarm final : rendezvous::TimerEntry {
        explicit Alarm(Subscriber* s) : owner(s) {}
        void Expired() override { (owner->*Fn)(); }
        Subscriber* owner;
    };

    enum class Push : std::uint8_t { Idle, Waiting, Busy, Left, Ended };
    enum class Read : std::uint8_t { Running, Suspended, HandOverClose, HandOverEnd, Ended };
    // What a write is for, so its end goes back to the side that wrote it.
    enum class Purpose : std::uint8_t {
        Texts,
        Ping,
        CloseSignal,
        GoingAway,
        Pong,
        CloseAnswer,
        Failing
    };

    // ---- push side
    void startPush(bool closing);
    void pushNext();
    void armWait();
    bool disarmWait();
    void waitDone(int index);
    void pushTexts(models::Text first);
    void pushTick();
    void takeCloseSignal();
    void goAway();
    void pushGoingAway();
    void leaveLoop();
    void pushWritten(Purpose purpose, std::size_t texts, websocket::Error ec);
    void endPush();
    void onPingTime();
    void rearm();
    void onTimer();
    void callPush();

    // ---- read side
    void startRead();
    void readMore();
    void awaitReadable();
    void readable(websocket::Error ec);
    void consume(std::span<const std::uint8_t> bytes);
    void message(std::string data, bool isText);
    void control(websocket::MessageReader::Kind kind, std::span<std::uint8_t> payload);
    void pongWritten(websocket::Error ec);
    void readWritten(Purpose purpose, websocket::Error ec);
    void resumeRead();
    void closeNotice();
    void failRead(websocket::ReadError error);
    void noticeDone();
    void failProtocol(websocket::ProtocolError error);
    void failWith(std::string_view closePayload, websocket::ReadError error);
    void endRead();
    void onReadDeadline();
    websocket::Error setReadDeadline(Clock::time_point deadline);

    // ---- writing: one frame or batch at a time; the other side's frame waits for its turn.
    // Each returns true when the write has ended at once (ec tells how), else its end comes
    // later through written().
    bool writeTexts(std::span<const models::Text> texts, Clock::time_point deadline,
                    websocket::Error& ec);
    bool writeControl(Purpose purpose, websocket::Opcode opcode, std::string_view payload,
                      Clock::time_point deadline, websocket::Error& ec);
    bool submit(std::unique_ptr<Outgoing> out, websocket::Error& ec);
    bool sendSome(websocket::Error& ec);
    void writable(std::uint32_t seq, websocket::Error ec);
    void finishWrite(websocket::Error ec);
    void grant();
    void written(const Outgoing& out, websocket::Error ec);
    void outgoingExpired(Outgoing* out);
    websocket::Error refusal() const;

    tls::Transport transport() { return {socket_, tls_.get()}; }
    void closeSocket();
    void keep();
    void letGo();
    std::string netErrorText(std::string_view op, websocket::Error ec) const;
    websocket::ReadError readFailure(websocket::Error ec) const;

    tcp::socket socket_;
    // The TLS session on socket_, null on a plain connection; reads and writes go through
    // transport(), which makes a plain connection's system calls as without TLS support.
    tls::Session tls_;
    bool readWantsWritable_ = false;   // the session's last read waits to write (a TLS record)
    bool writeWantsReadable_ = false;  // the session's last write waits to read
    tcp::endpoint local_;
    tcp::endpoint remote_;
    std::shared_ptr<models::Channel> ch_;
    // The channel's subscriber state (its queues), held for the connection's life: the channel
    // has it while any subscriber does.
    std::shared_ptr<models::Subscribers> subscribers_;
    // The order key of this connection's hook POSTs; 0 when they need not go one at a time.
    const std::uint64_t hookOrder_;
    // The places on the channel's queues, dropped when the push side leaves its loop.
    rendezvous::FanoutNode<models::Text> subscriber_;  // of SubscriberChannel
    rendezvous::Taker<std::int64_t> publisher_;        // on PublisherChannel
    std::optional<models::RelayCount::Relay> relay_;   // on SubscriberMessagesChannel
    // The push side's wait on both (0: a text, 1: a signal), armed again for each wait.
    rendezvous::ParkedSelect<Subscriber, &Subscriber::waitDone, models::Text, std::int64_t> wait_;
    // The next ping and the read deadline (max: none), on one entry of the loop's wheel.
    Alarm<&Subscriber::onTimer> timer_{this};
    Clock::time_point pingAt_ = Clock::time_point::max();
    Clock::time_point readAt_ = Clock::time_point::max();

    // Read side: the frames read so far, and the bytes kept meanwhile.
    websocket::MessageReader reader_;
    bool readTimedOut_ = false;
    bool readWaiting_ = false;
    // The error the read ends with, while the frame or notice before it is on its way.
    std::unique_ptr<websocket::ReadError> readError_;

    // Writing: the frame holding the turn and the one waiting for it (the other side's).
    std::unique_ptr<Outgoing> current_;
    std::unique_ptr<Outgoing> queued_;
    std::uint32_t writeSeq_ = 0;  // the socket wait of the current write
    websocket::Error writeError_;
    bool closeSent_ = false;
    bool closed_ = false;

    Push push_ = Push::Idle;
    Read read_ = Read::Running;
    bool tickPending_ = false;
    bool cccPending_ = false;  // the close-frame handler's notice waits for the push side
    bool pccPending_ = false;  // the read side's end notice waits for the push side
    bool relayAlive_ = false;
    bool goAwayPending_ = false;  // a stop asked for close 1001; the push side sends it

    // The process-wide list of open connections, when it is kept.
    bool listed_ = false;
    Subscriber* prevOpen_ = nullptr;
    Subscriber* nextOpen_ = nullptr;
};

}  // namespace connection
