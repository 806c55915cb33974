// The connection's two sides as states (Push, Read), what moves each, and the lines the log
// shows for it (D debug, I info, E error; the read side's handlers log as func1 and func2):
//
//   push side  event                                  then     log
//   Idle       start                                  Waiting  D "PUSH routine ticker started",
//                                                              D "Created PUSH routine"
//   Waiting    texts on SubscriberChannel             Busy     I "PUSH routine received data: %s"
//                                                              for each text of the batch
//   Busy       the texts written                      Idle     D "PUSH routine successfully
//                                                              posted data" for each (none if the
//                                                              write failed)
//   Idle       ping time (tick)                       Busy     D "Got ticker push",
//                                                              D "Writing ping message"
//   Busy       the ping written                       Idle     D "Wrote ping message successfully"
//   Busy       the ping failed                        Ended    I "Cannot ping client. Considering
//                                                              it disconnected.",
//                                                              I "Closing PUSH routine"
//   Waiting    ChannelCloseSignal on PublisherChannel Left     I "PUSH routine received CLOSE
//                                                              signal"
//   Left       its close frame written or failed      Ended    I "PUSH routine closed"
//   Idle       a stop's close 1001 (goAway)           Busy     -
//   Busy       the close 1001 written or failed       Idle     -
//   Idle       the read side's close notice (ccc)     Ended    I "PUSH routine got client
//                                                              disconnect message. Closing PUSH
//                                                              routine"
//   Idle       the read side's end notice (pcc)       Ended    I "PUSH routine got shutdown message
//                                                              from READ routine. Closing PUSH
//                                                              routine"
//
//   read side  event                                  then           log
//   Running    a text message                         Running        I "Got a text message from
//                                                                    listener: %s"
//   Running    a binary message                       Running        D "Got unsupported message.
//                                                                    Ignoring..."
//   Running    a ping; its pong waits for the turn    Suspended      -
//   Running    a pong                                 Running        D func2 "Pong handler
//                                                                    triggered", D func2 "Set read
//                                                                    deadline to %s"
//   Running    a close frame; its answer written      HandOverClose  D func1 the code's line,
//                                                                    I func1 "Sending shutdown
//                                                                    signal. Shutdown code: %d"
//   Running    a protocol error or a message over     Suspended      -
//              16 MiB: its close frame is written
//   Running    EOF, a read error, the read deadline   HandOverEnd    E "Reading error caught: %s.
//                                                                    Closing READ routine."
//   Suspended  its frame written (or failed)          as Running would go on: Running after a
//                                                    pong, HandOverClose after a close answer,
//                                                    HandOverEnd after a failure's close frame
//                                                    (E "Reading error caught: ...")
//   HandOverClose  the push side took the notice      Ended          E "Reading error caught:
//                  or has left                                       websocket: close %d ..."
//   HandOverEnd    the push side took the notice      Ended          -
//                  or has left
//
// A side that ends while the other is Left or Ended skips the hand-over: nothing waits for it.

#include "connection/subscriber.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <sys/socket.h>

#include "callback/callbackHandlers.h"
#include "logger/logger.h"
#include "metrics/counters.h"
#include "ticker/ticker.h"
#include "websocket/conn.h"

namespace connection {

using logger::Log;
using websocket::Errc;
using websocket::Error;
using websocket::Opcode;
using websocket::ReadError;
using Kind = websocket::MessageReader::Kind;

namespace {

constexpr std::string_view pushName = "PushDataToConnection";
constexpr std::string_view readName = "readDataFromConnection";
// Names of the close-frame and pong handlers, as the log shows them.
constexpr std::string_view closeHandlerName = "func1";
constexpr std::string_view pongHandlerName = "func2";

// A turn of the push side writes at most this many texts, and stops taking more once it holds
// this many bytes.
constexpr std::size_t maxBatch = 32;
constexpr std::size_t maxBatchBytes = std::size_t{256} << 10;
// Deadline of the frames the read side writes (pong, close answers).
constexpr auto controlAnswerTimeout = std::chrono::seconds(1);
// The loop's read buffer: every connection of the loop reads into it.
constexpr std::size_t sharedReadSize = std::size_t{64} << 10;
// Socket reads in one turn of the read side before it lets the loop's other work run.
constexpr int readsPerTurn = 16;

std::atomic<std::int64_t> livePush{0};
std::atomic<std::int64_t> liveRead{0};
std::atomic<std::int64_t> liveRelay{0};

// The open connections, for a stop that closes them; kept only when KeepOpenSubscribers was
// called. Set before the loops run.
bool keepOpen = false;
std::mutex openLock;
Subscriber* openFirst = nullptr;  // guarded by openLock
std::size_t openCount = 0;        // guarded by openLock

// The close frame of a stop: 1001, "going away".
constexpr std::string_view goingAwayPayload{"\x03\xe9going away", 12};

std::uint8_t* loopReadBuffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if (!buffer) {
        buffer = std::make_unique<std::uint8_t[]>(sharedReadSize);
    }
    return buffer.get();
}

std::minstd_rand& loopRandom() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return rng;
}

rendezvous::TimerWheel& wheel() {
    return *rendezvous::ThisLoopWheel();
}

// The loop the socket was opened on: every loop is an io_context.
net::io_context& loopOf(tcp::socket& socket) {
    return socket.get_executor().target<net::io_context::executor_type>()->context();
}

bool wouldBlock(const Error& ec) {
    return ec == net::error::would_block || ec == net::error::try_again;
}

using FrameHead = std::array<std::uint8_t, websocket::MaxServerFrameHeader>;

// The gather list of the text frames of texts without their first `skip` bytes.
std::size_t gatherTexts(std::span<const models::Text> texts, std::span<FrameHead> heads,
                        std::span<net::const_buffer> buffers, std::size_t skip) {
    std::size_t count = 0;
    auto add = [&](net::const_buffer b) {
        if (skip >= b.size()) {
            skip -= b.size();
            return;
        }
        buffers[count++] = b + skip;
        skip = 0;
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& payload = *texts[i];
        const std::size_t headSize =
            websocket::BuildFrameHeader(heads[i], Opcode::Text, true, payload.size());
        add(net::buffer(heads[i].data(), headSize));
        add(net::buffer(payload));
    }
    return count;
}

}  // namespace

LiveWorkers CountLiveWorkers() {
    return {livePush.load(), liveRead.load(), liveRelay.load()};
}

void KeepOpenSubscribers() {
    keepOpen = true;
}

std::size_t SendGoingAway() {
    std::vector<std::shared_ptr<Subscriber>> open;
    {
        std::lock_guard lock(openLock);
        open.reserve(openCount);
        for (Subscriber* s = openFirst; s != nullptr; s = s->nextOpen_) {
            // One whose last owner is letting go waits for this lock in its destructor.
            if (auto held = s->weak_from_this().lock()) {
                open.push_back(std::move(held));
            }
        }
    }
    const std::size_t told = open.size();
    for (auto& s : open) {
        // The handler holds the only reference taken here: the connection is never let go of
        // on this thread.
        auto executor = s->socket_.get_executor();
        net::post(executor, [self = std::move(s)] { self->goAway(); });
    }
    return told;
}

std::size_t OpenSubscribers() {
    std::lock_guard lock(openLock);
    return openCount;
}

// A frame or batch that could not be written at once: waiting for its turn or for the socket.
// Its deadline is an entry of the loop's wheel.
struct Subscriber::Outgoing final : rendezvous::TimerEntry {
    Outgoing(Subscriber* s, Purpose p, Clock::time_point d) : owner(s), purpose(p), deadline(d) {}
    void Expired() override { owner->outgoingExpired(this); }

    // The gather list of what is left to write.
    std::size_t gather(std::span<FrameHead> heads, std::span<net::const_buffer> buffers) const {
        if (texts.empty()) {
            buffers[0] = net::buffer(control.data(), controlSize) + written;
            return 1;
        }
        return gatherTexts(texts, heads, buffers, written);
    }

    Subscriber* owner;
    Purpose purpose;
    Clock::time_point deadline;  // max: none
    std::vector<models::Text> texts;
    std::array<std::uint8_t, 2 + websocket::MaxControlPayload> control{};
    std::size_t controlSize = 0;
    bool close = false;  // a close frame: once out, nothing more is written
    std::size_t written = 0;
    std::size_t total = 0;
};

Subscriber::Subscriber(Token, tcp::socket socket, tcp::endpoint local, tcp::endpoint remote,
                       std::shared_ptr<models::Channel> ch, tls::Session tls)
    : socket_(std::move(socket))
    , tls_(std::move(tls))
    , local_(local)
    , remote_(remote)
    , ch_(std::move(ch))
    , subscribers_(models::Subscribe(ch_))
    , hookOrder_(callback::NewOrderKey())
    , publisher_(subscribers_->PublisherChannel->RegisterTaker())
    , wait_(loopOf(socket_)) {
    subscribers_->SubscriberChannel->JoinInto(subscriber_);
    // Reads and writes are tried at once and wait for readiness only when the socket has
    // nothing to give or takes nothing more. The engine's sockets are non-blocking already.
    if (!socket_.non_blocking()) {
        Error ignored;
        socket_.non_blocking(true, ignored);
    }
}

Subscriber::~Subscriber() {
    letGo();
}

void Subscriber::keep() {
    std::lock_guard lock(openLock);
    listed_ = true;
    nextOpen_ = openFirst;
    if (openFirst != nullptr) {
        openFirst->prevOpen_ = this;
    }
    openFirst = this;
    ++openCount;
}

// Off the list of open connections: when both sides have ended, or when it goes away unended.
void Subscriber::letGo() {
    if (!listed_) {
        return;
    }
    std::lock_guard lock(openLock);
    (prevOpen_ != nullptr ? prevOpen_->nextOpen_ : openFirst) = nextOpen_;
    if (nextOpen_ != nullptr) {
        nextOpen_->prevOpen_ = prevOpen_;
    }
    prevOpen_ = nextOpen_ = nullptr;
    listed_ = false;
    --openCount;
}

std::shared_ptr<Subscriber> Subscriber::Make(tcp::socket socket, tcp::endpoint local,
                                             tcp::endpoint remote,
                                             std::shared_ptr<models::Channel> ch, bool relay,
                                             tls::Session tls) {
    auto s = std::make_shared<Subscriber>(Token{}, std::move(socket), local, remote, std::move(ch),
                                          std::move(tls));
    if (relay) {
        s->relay_.emplace(s->subscribers_->SubscriberMessagesChannel->Register());
    }
    if (keepOpen) {
        s->keep();
    }
    return s;
}

void Subscriber::Start(bool closing) {
    net::post(socket_.get_executor(),
              [self = shared_from_this(), closing] { self->startPush(closing); });
}

// ---- push side

void Subscriber::startPush(bool closing) {
    livePush.fetch_add(1);
    if (relay_) {
        relayAlive_ = true;
        liveRelay.fetch_add(1);
    }
    pingAt_ = Clock::now() + ticker::PingPeriod();
    rearm();
    Log.Debug(pushName, "PUSH routine ticker started");
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->startRead(); });
    Log.Debug(pushName, "Created PUSH routine");
    if (closing) {
        takeCloseSignal();
        return;
    }
    pushNext();
}

// The push side is free: a notice or a tick that came meanwhile first, else a wait on the
// channel's queues.
void Subscriber::pushNext() {
    if (push_ != Push::Idle) {
        return;
    }
    if (cccPending_ || pccPending_) {
        // The read side's notice, taken: the read side goes on after this.
        if (cccPending_) {
            Log.Info(pushName, "PUSH routine got client disconnect message. Closing PUSH routine");
        } else {
            Log.Info(pushName,
                     "PUSH routine got shutdown message from READ routine. Closing PUSH routine");
        }
        cccPending_ = pccPending_ = false;
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->noticeDone(); });
        leaveLoop();
        closeSocket();
        ch_->Listeners.fetch_sub(1);
        endPush();
        return;
    }
    if (goAwayPending_) {
        goAwayPending_ = false;
        pushGoingAway();
        return;
    }
    if (tickPending_) {
        tickPending_ = false;
        pushTick();
        return;
    }
    armWait();
}

// Waits on both queues at once; tried in a random order, so when both are ready either wins.
// The outcome always comes back through the loop, never inline: a connection that finds texts
// waiting lets the loop's other work run between two turns.
void Subscriber::armWait() {
    push_ = Push::Waiting;
    wait_.Arm(loopRandom(), shared_from_this(), rendezvous::Recv(subscriber_),
              rendezvous::Recv(publisher_));
}

// Takes the wait back when nothing was handed to it yet. False when a value is on its way:
// it is served first, and what called for the push side waits for its turn after it.
bool Subscriber::disarmWait() {
    if (!wait_.Disarm()) {
        return false;
    }
    push_ = Push::Idle;
    return true;
}

void Subscriber::waitDone(int index) {
    push_ = Push::Idle;
    if (index == 0) {
        pushTexts(wait_.Take<0>());
        return;
    }
    if (wait_.Take<1>() == models::ChannelCloseSignal) {
        takeCloseSignal();
        return;
    }
    pushNext();
}

// Every text already owed to this connection goes out in the same write, up to a bound; while
// the write runs the push side takes nothing more, so a subscriber that reads slowly holds its
// publishers back instead of growing a backlog here.
void Subscriber::pushTexts(models::Text first) {
    push_ = Push::Busy;
    std::array<models::Text, maxBatch> batch;
    std::size_t n = 0;
    std::size_t bytes = first->size();
    batch[n++] = std::move(first);
    while (n < maxBatch && bytes < maxBatchBytes) {
        auto more = subscriber_.TryTake();
        if (!more) {
            break;
        }
        bytes += (*more)->size();
        batch[n++] = std::move(*more);
    }
    for (std::size_t i = 0; i < n; ++i) {
        Log.Infof(pushName, "PUSH routine received data: %s", logger::Escaped{*batch[i]});
    }
    metrics::Add(metrics::Event::Deliveries, n);
    metrics::Add(metrics::Event::DeliveryBytes, bytes);
    // A write that cannot finish by the ping deadline fails and its error sticks, so a
    // subscriber that stops reading holds nobody for ever: the next ping ends the connection.
    Error ec;
    if (writeTexts({batch.data(), n}, ticker::GetPingDeadline().steady, ec)) {
        pushWritten(Purpose::Texts, n, ec);
    }
}

void Subscriber::pushTick() {
    push_ = Push::Busy;
    Log.Debug(pushName, "Got ticker push");
    Log.Debug(pushName, "Writing ping message");
    Error ec;
    if (writeControl(Purpose::Ping, Opcode::Ping, {}, ticker::GetPingDeadline().steady, ec)) {
        pushWritten(Purpose::Ping, 0, ec);
    }
}

void Subscriber::takeCloseSignal() {
    Log.Info(pushName, "PUSH routine received CLOSE signal");
    leaveLoop();
    Error ec;
    if (writeControl(Purpose::CloseSignal, Opcode::Close, {}, ticker::GetPingDeadline().steady,
                     ec)) {
        pushWritten(Purpose::CloseSignal, 0, ec);
    }
}

// A stop asks for the close: taken by the push side when it is free, so the texts it took
// before are written first. Nothing to do for a connection already closing.
void Subscriber::goAway() {
    if (push_ == Push::Left || push_ == Push::Ended || closeSent_ || closed_) {
        return;
    }
    goAwayPending_ = true;
    callPush();
}

// The close frame of a stop. The push side then goes on as before: the subscriber's close
// answer ends the connection through the close-frame handler, a failed ping or read as usual.
void Subscriber::pushGoingAway() {
    push_ = Push::Busy;
    Error ec;
    if (writeControl(Purpose::GoingAway, Opcode::Close, goingAwayPayload,
                     ticker::GetPingDeadline().steady, ec)) {
        pushWritten(Purpose::GoingAway, 0, ec);
    }
}

// Left the loop for good: no more texts, signals or notices are taken (hand-overs to the push
// side drop from now on), the pings stop and the relay of this connection ends.
void Subscriber::leaveLoop() {
    push_ = Push::Left;
    subscriber_.Reset();
    publisher_.Reset();
    if (relayAlive_) {
        relayAlive_ = false;
        relay_.reset();
        liveRelay.fetch_sub(1);
    }
    pingAt_ = Clock::time_point::max();
    rearm();
    tickPending_ = false;
    // A notice the read side is handing over is dropped: it goes on.
    if (cccPending_ || pccPending_) {
        cccPending_ = pccPending_ = false;
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->noticeDone(); });
    }
}

void Subscriber::pushWritten(Purpose purpose, std::size_t texts, Error ec) {
    switch (purpose) {
        case Purpose::Texts:
            if (!ec) {
                for (std::size_t i = 0; i < texts; ++i) {
                    Log.Debug(pushName, "PUSH routine successfully posted data");
                }
            }
            push_ = Push::Idle;
            pushNext();
            return;
        case Purpose::Ping:
            if (!ec) {
                Log.Debug(pushName, "Wrote ping message successfully");
                push_ = Push::Idle;
                pushNext();
                return;
            }
            Log.Info(pushName, "Cannot ping client. Considering it disconnected.");
            leaveLoop();
            closeSocket();
            ch_->Listeners.fetch_sub(1);
            Log.Info(pushName, "Closing PUSH routine");
            endPush();
            return;
        case Purpose::GoingAway:
            push_ = Push::Idle;
            pushNext();
            return;
        default:
            // The close signal's frame: the connection is closed whether or not it went out.
            closeSocket();
            // Nothing waits on ResponseChannel; the offer is dropped unless someone is waiting.
            (void)subscribers_->ResponseChannel->Offer(models::ChannelSignalOk);
            Log.Info(pushName, "PUSH routine closed");
            endPush();
            return;
    }
}

void Subscriber::endPush() {
    push_ = Push::Ended;
    livePush.fetch_sub(1);
    if (read_ == Read::Ended) {
        letGo();
    }
}

// The connection's one entry on the loop's wheel serves its pings and its read deadline.
void Subscriber::rearm() {
    const auto at = std::min(pingAt_, readAt_);
    if (at == Clock::time_point::max()) {
        timer_.Cancel();
    } else if (!timer_.Scheduled() || timer_.Deadline() != at) {
        wheel().Schedule(timer_, at);
    }
}

void Subscriber::onTimer() {
    auto self = shared_from_this();
    const auto now = Clock::now();
    if (readAt_ <= now) {
        readAt_ = Clock::time_point::max();
        onReadDeadline();
    }
    if (pingAt_ <= now) {
        onPingTime();
    }
    rearm();
}

void Subscriber::onPingTime() {
    // Missed periods are skipped rather than fired in a burst: one tick waits at most.
    const auto period = ticker::PingPeriod();
    const auto now = Clock::now();
    pingAt_ += period;
    if (pingAt_ <= now) {
        pingAt_ += ((now - pingAt_) / period + 1) * period;
    }
    if (tickPending_) {
        return;
    }
    tickPending_ = true;
    callPush();
}

// Something waits for the push side: taken now when it waits on the queues, else when its
// current write ends.
void Subscriber::callPush() {
    if (push_ == Push::Waiting && disarmWait()) {
        pushNext();
    }
}

// ---- read side

void Subscriber::startRead() {
    liveRead.fetch_add(1);
    readMore();
}

void Subscriber::readMore() {
    for (int reads = 0; read_ == Read::Running; ++reads) {
        if (closed_) {
            failRead(readFailure(Errc::ConnClosed));
            return;
        }
        if (readTimedOut_ || (readAt_ != Clock::time_point::max() && readAt_ <= Clock::now())) {
            failRead(readFailure(Errc::Timeout));
            return;
        }
        if (reads == readsPerTurn) {
            net::post(socket_.get_executor(), [self = shared_from_this()] { self->readMore(); });
            return;
        }
        std::uint8_t* buffer = loopReadBuffer();
        Error ec;
        tls::Want want = tls::Want::Nothing;
        const std::size_t n = transport().ReadSome(buffer, sharedReadSize, ec, want);
        readWantsWritable_ = want == tls::Want::Write;
        if (wouldBlock(ec)) {
            awaitReadable();
            return;
        }
        if (ec) {
            failRead(readFailure(ec));
            return;
        }
        consume({buffer, n});
    }
}

void Subscriber::awaitReadable() {
    readWaiting_ = true;
    socket_.async_wait(
        readWantsWritable_ ? net::socket_base::wait_write : net::socket_base::wait_read,
        [self = shared_from_this()](Error ec) { self->readable(ec); });
}

void Subscriber::readable(Error ec) {
    if (!readWaiting_) {
        return;  // the read deadline ended the read meanwhile
    }
    readWaiting_ = false;
    if (ec) {
        failRead(readFailure(closed_ ? Error(Errc::ConnClosed) : ec));
        return;
    }
    readMore();
}

// Goes through bytes that arrived, after the bytes kept from before, until they run out, the
// read side waits, or it ends; what a waiting read has not gone through is kept.
void Subscriber::consume(std::span<const std::uint8_t> bytes) {
    std::span<const std::uint8_t> input = reader_.Feed(bytes);
    while (read_ == Read::Running) {
        websocket::MessageReader::Event ev = reader_.Next(input);
        switch (ev.kind) {
            case Kind::NeedMore:
                return;
            case Kind::Text:
            case Kind::Binary:
                message(std::move(ev.message), ev.kind == Kind::Text);
                break;
            case Kind::Ping:
            case Kind::Pong:
            case Kind::Close:
                control(ev.kind, ev.Control());
                break;
            case Kind::Protocol:
                failProtocol(std::move(ev.error));
                return;
            case Kind::TooLarge: {
                std::string payload{static_cast<char>(1009 >> 8), static_cast<char>(1009 & 0xff)};
                failWith(payload, {Errc::ReadLimit, 0, "websocket: read limit exceeded"});
                return;
            }
        }
    }
    reader_.Keep(input);
}

void Subscriber::message(std::string data, bool isText) {
    if (!isText) {
        Log.Debug(readName, "Got unsupported message. Ignoring...");
        return;
    }
    Log.Infof(readName, "Got a text message from listener: %s", logger::Escaped{data});
    metrics::Add(metrics::Event::SubscriberTexts);
    metrics::Add(metrics::Event::SubscriberTextBytes, data.size());
    auto text = std::make_shared<const std::string>(std::move(data));
    // Taken by the channel's relays at once, in the order the texts arrived; dropped when the
    // channel has none.
    callback::HandOver(ch_, *subscribers_, std::move(text), hookOrder_);
}

void Subscriber::control(Kind kind, std::span<std::uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    Error ec;
    switch (kind) {
        case Kind::Ping:
            if (writeControl(Purpose::Pong, Opcode::Pong, text, Clock::now() + controlAnswerTimeout,
                             ec)) {
                pongWritten(ec);
            } else {
                read_ = Read::Suspended;
            }
            return;
        case Kind::Pong: {
            Log.Debug(pongHandlerName, "Pong handler triggered");
            const ticker::Deadline deadline = ticker::GetPingDeadline() + std::chrono::seconds(2);
            ec = setReadDeadline(deadline.steady);
            Log.Debugf(pongHandlerName, "Set read deadline to %s", deadline);
            if (ec) {
                failRead({ec, 0, ec.message()});
            }
            return;
        }
        default:
            break;
    }
    auto close = websocket::ParseClosePayload(payload);
    if (!close) {
        failProtocol(std::move(close.error()));
        return;
    }
    const int code = close->code;
    switch (code) {
        case 1000:
            Log.Debug(closeHandlerName, "Regular shutdown (1000)");
            break;
        case 1001:
            Log.Debug(closeHandlerName, "Client going away (1001)");
            break;
        case 1005:
            Log.Debug(closeHandlerName, "No status shutdown (1005)");
            break;
        default:
            Log.Debugf(closeHandlerName, "Shutdown of connection with code: %d", code);
            break;
    }
    Log.Infof(closeHandlerName, "Sending shutdown signal. Shutdown code: %d", code);
    readError_ = std::make_unique<ReadError>(
        ReadError{Errc::Closed, code, websocket::CloseErrorText(code, close->text)});
    std::string answer;
    if (code != 1005) {
        answer.push_back(static_cast<char>((code >> 8) & 0xff));
        answer.push_back(static_cast<char>(code & 0xff));
    }
    // A failed answer changes nothing: the connection ends either way.
    if (writeControl(Purpose::CloseAnswer, Opcode::Close, answer,
                     Clock::now() + controlAnswerTimeout, ec)) {
        closeNotice();
    } else {
        read_ = Read::Suspended;
    }
}

void Subscriber::pongWritten(Error ec) {
    // A close already sent or a timed-out answer leave the read going.
    if (ec && ec != Errc::CloseSent && ec != Errc::WriteTimeout) {
        failRead({ec, 0, netErrorText("write", ec)});
    }
}

void Subscriber::readWritten(Purpose purpose, Error ec) {
    read_ = Read::Running;
    switch (purpose) {
        case Purpose::Pong:
            pongWritten(ec);
            break;
        case Purpose::CloseAnswer:
            closeNotice();
            break;
        default: {
            auto error = std::move(readError_);
            failRead(std::move(*error));
            break;
        }
    }
    resumeRead();
}

// Goes on with the bytes kept while the read side waited, then with the socket.
void Subscriber::resumeRead() {
    if (read_ != Read::Running) {
        return;
    }
    if (reader_.HasKept()) {
        consume({});
    }
    if (read_ == Read::Running) {
        readMore();
    }
}

// The close-frame handler's notice to the push side: it waits until the push side takes it,
// or is dropped when the push side has left its loop.
void Subscriber::closeNotice() {
    if (push_ == Push::Left || push_ == Push::Ended) {
        auto error = std::move(readError_);
        failRead(std::move(*error));
        return;
    }
    read_ = Read::HandOverClose;
    cccPending_ = true;
    callPush();
}

void Subscriber::failRead(ReadError error) {
    // The text of a close error carries the subscriber's reason.
    Log.Errorf(readName, "Reading error caught: %s. Closing READ routine.",
               logger::Escaped{error.text});
    readWaiting_ = false;
    if (push_ == Push::Left || push_ == Push::Ended) {
        endRead();
        return;
    }
    read_ = Read::HandOverEnd;
    pccPending_ = true;
    callPush();
}

// The push side took the read side's notice or left its loop.
void Subscriber::noticeDone() {
    if (read_ == Read::HandOverClose) {
        read_ = Read::Running;
        auto error = std::move(readError_);
        failRead(std::move(*error));
    } else if (read_ == Read::HandOverEnd) {
        endRead();
    }
}

void Subscriber::failProtocol(websocket::ProtocolError error) {
    std::string payload{static_cast<char>(1002 >> 8), static_cast<char>(1002 & 0xff)};
    payload += error.reason;
    failWith(payload, {error.code, 0, "websocket: " + error.reason});
}

// Writes the close frame of a read failure (its result is ignored), then fails with error.
void Subscriber::failWith(std::string_view closePayload, ReadError error) {
    readError_ = std::make_unique<ReadError>(std::move(error));
    Error ec;
    if (writeControl(Purpose::Failing, Opcode::Close, closePayload,
                     Clock::now() + controlAnswerTimeout, ec)) {
        auto failed = std::move(readError_);
        failRead(std::move(*failed));
    } else {
        read_ = Read::Suspended;
    }
}

void Subscriber::endRead() {
    read_ = Read::Ended;
    reader_.Release();
    readAt_ = Clock::time_point::max();
    rearm();
    liveRead.fetch_sub(1);
    if (push_ == Push::Ended) {
        letGo();
    }
}

Error Subscriber::setReadDeadline(Clock::time_point deadline) {
    if (closed_) {
        return Errc::ConnClosed;
    }
    readTimedOut_ = false;
    readAt_ = deadline;
    rearm();
    return {};
}

void Subscriber::onReadDeadline() {
    readTimedOut_ = true;
    if (readWaiting_ && read_ == Read::Running) {
        // The readiness wait stays until the push side closes the socket; it finds the read
        // ended.
        readWaiting_ = false;
        failRead(readFailure(Errc::Timeout));
    }
}

// ---- writing

Error Subscriber::refusal() const {
    if (writeError_) {
        return writeError_;
    }
    if (closeSent_) {
        return Errc::CloseSent;
    }
    if (closed_) {
        return Errc::ConnClosed;
    }
    return {};
}

bool Subscriber::writeTexts(std::span<const models::Text> texts, Clock::time_point deadline,
                            Error& ec) {
    if ((ec = refusal())) {
        return true;
    }
    std::size_t written = 0;
    if (!current_) {
        std::array<FrameHead, maxBatch> heads;
        std::array<net::const_buffer, 2 * maxBatch> buffers;
        const std::size_t count = gatherTexts(texts, heads, buffers, 0);
        const std::span<const net::const_buffer> list(buffers.data(), count);
        const std::size_t total = net::buffer_size(list);
        Error e;
        tls::Want want = tls::Want::Nothing;
        written = transport().WriteSome(list, e, want);
        writeWantsReadable_ = want == tls::Want::Read;
        if (e && !wouldBlock(e)) {
            writeError_ = closed_ ? Error(Errc::ConnClosed) : e;
            ec = writeError_;
            return true;
        }
        if (!e && written == total) {
            ec = {};
            return true;
        }
        if (e) {
            written = 0;
        }
    }
    auto out = std::make_unique<Outgoing>(this, Purpose::Texts, deadline);
    out->texts.assign(texts.begin(), texts.end());
    for (const auto& t : texts) {
        std::array<std::uint8_t, websocket::MaxServerFrameHeader> head;
        out->total += websocket::BuildFrameHeader(head, Opcode::Text, true, t->size()) + t->size();
    }
    out->written = written;
    return submit(std::move(out), ec);
}

bool Subscriber::writeControl(Purpose purpose, Opcode opcode, std::string_view payload,
                              Clock::time_point deadline, Error& ec) {
    if ((ec = refusal())) {
        return true;
    }
    auto out = std::make_unique<Outgoing>(this, purpose, deadline);
    std::span<std::uint8_t, websocket::MaxServerFrameHeader> head(out->control.data(),
                                                                  websocket::MaxServerFrameHeader);
    const std::size_t headSize = websocket::BuildFrameHeader(head, opcode, true, payload.size());
    if (!payload.empty()) {
        std::memcpy(out->control.data() + headSize, payload.data(), payload.size());
    }
    out->controlSize = out->total = headSize + payload.size();
    out->close = opcode == Opcode::Close;
    return submit(std::move(out), ec);
}

// Writes now when the turn is free, else waits for it until the frame's deadline. True when the
// frame has ended now (ec tells how); else its end comes through written().
bool Subscriber::submit(std::unique_ptr<Outgoing> out, Error& ec) {
    if (current_) {
        // The other side's frame holds the turn; this one waits behind it.
        if (out->deadline != Clock::time_point::max()) {
            wheel().Schedule(*out, out->deadline);
        }
        queued_ = std::move(out);
        return false;
    }
    if (out->written == 0 && out->deadline <= Clock::now()) {
        ec = Errc::WriteTimeout;
        return true;
    }
    current_ = std::move(out);
    if (sendSome(ec)) {
        current_.reset();
        return true;
    }
    return false;
}

// Writes what the socket takes of the current frame. True when it has ended (ec tells how);
// false while it waits for the socket.
bool Subscriber::sendSome(Error& ec) {
    Outgoing& out = *current_;
    while (out.written < out.total) {
        std::array<FrameHead, maxBatch> heads;
        std::array<net::const_buffer, 2 * maxBatch> buffers;
        const std::size_t count = out.gather(heads, buffers);
        Error e;
        // A close frame is the last thing written: it is held back for the FIN that follows,
        // so that both leave in one segment.
        tls::Want want = tls::Want::Nothing;
        const std::size_t n = transport().WriteSome(std::span(buffers.data(), count), e, want,
                                                    out.close ? MSG_MORE : 0);
        writeWantsReadable_ = want == tls::Want::Read;
        if (wouldBlock(e)) {
            if (out.deadline != Clock::time_point::max() && !out.Scheduled()) {
                wheel().Schedule(out, out.deadline);
            }
            const std::uint32_t seq = ++writeSeq_;
            socket_.async_wait(
                writeWantsReadable_ ? net::socket_base::wait_read : net::socket_base::wait_write,
                [self = shared_from_this(), seq](Error waitEc) { self->writable(seq, waitEc); });
            return false;
        }
        if (e) {
            writeError_ = closed_ ? Error(Errc::ConnClosed) : e;
            ec = writeError_;
            return true;
        }
        out.written += n;
    }
    if (out.close) {
        closeSent_ = true;
        // Nothing follows a close frame: the FIN goes now, with the frame (after close_notify on
        // a TLS connection).
        transport().CloseNotify();
        Error ignored;
        socket_.shutdown(net::socket_base::shutdown_send, ignored);
    }
    ec = {};
    return true;
}

void Subscriber::writable(std::uint32_t seq, Error ec) {
    if (!current_ || seq != writeSeq_) {
        return;  // that write ended meanwhile, at its deadline
    }
    if (ec) {
        writeError_ = closed_ ? Error(Errc::ConnClosed) : ec;
        finishWrite(writeError_);
        return;
    }
    Error done;
    if (sendSome(done)) {
        finishWrite(done);
    }
}

// The current frame has ended: the turn passes to the frame waiting for it, then the side that
// wrote it goes on.
void Subscriber::finishWrite(Error ec) {
    std::unique_ptr<Outgoing> done = std::move(current_);
    grant();
    written(*done, ec);
}

void Subscriber::grant() {
    if (!queued_) {
        return;
    }
    std::unique_ptr<Outgoing> next = std::move(queued_);
    next->Cancel();
    Error ec = refusal();
    if (!ec && next->deadline <= Clock::now()) {
        ec = Errc::WriteTimeout;
    }
    if (ec) {
        written(*next, ec);
        return;
    }
    current_ = std::move(next);
    if (sendSome(ec)) {
        std::unique_ptr<Outgoing> done = std::move(current_);
        written(*done, ec);
    }
}

void Subscriber::written(const Outgoing& out, Error ec) {
    switch (out.purpose) {
        case Purpose::Texts:
        case Purpose::Ping:
        case Purpose::CloseSignal:
        case Purpose::GoingAway:
            pushWritten(out.purpose, out.texts.size(), ec);
            return;
        default:
            readWritten(out.purpose, ec);
            return;
    }
}

void Subscriber::outgoingExpired(Outgoing* out) {
    auto self = shared_from_this();
    if (queued_.get() == out) {
        // Its turn did not come in time: nothing of it was written, the connection is as it was.
        std::unique_ptr<Outgoing> late = std::move(queued_);
        written(*late, Errc::WriteTimeout);
        return;
    }
    if (current_.get() == out) {
        // A write that does not finish by its deadline fails for good.
        ++writeSeq_;
        writeError_ = Errc::WriteTimeout;
        finishWrite(writeError_);
    }
}

void Subscriber::closeSocket() {
    if (!closed_) {
        metrics::Add(metrics::Event::SubscriberCloses);
    }
    closed_ = true;
    readAt_ = Clock::time_point::max();
    rearm();
    Error ignored;
    socket_.close(ignored);
}

std::string Subscriber::netErrorText(std::string_view op, Error ec) const {
    return websocket::NetErrorText(op, ec, local_, remote_);
}

ReadError Subscriber::readFailure(Error ec) const {
    if (ec == net::error::eof) {
        return {Errc::Closed, 1006, websocket::CloseErrorText(1006, "unexpected EOF")};
    }
    return {ec, 0, netErrorText("read", ec)};
}

}  // namespace connection
