#include "websocket/conn.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <net/if.h>
#include <unistd.h>

#include "websocket/address.h"

namespace websocket {

namespace {

constexpr auto await = net::as_tuple(net::use_awaitable);
// Size of the read buffer while a frame is being read.
constexpr std::uint32_t readChunk = 4096;
// Largest growth of a message being read, ahead of its bytes.
constexpr std::size_t payloadStep = std::size_t{64} << 10;
// Deadline of the frames the endpoint writes by itself (pong, close answers).
constexpr auto controlAnswerTimeout = std::chrono::seconds(1);

std::string hostPort(const net::ip::tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v4()) {
        const auto bytes = addr.to_v4().to_bytes();
        return FormatHostPort(bytes, ep.port());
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
    return FormatHostPort(bytes, ep.port(), zone);
}

std::string systemReason(const Error& ec) {
    if (ec == net::error::connection_reset) {
        return "connection reset by peer";
    }
    if (ec == net::error::broken_pipe) {
        return "broken pipe";
    }
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace

// A write waiting for its turn. Lives in the waiting coroutine's frame; the releasing
// writer unlinks it, sets `granted` and wakes it by cancelling its timer, whose expiry is
// the waiter's deadline. A waiter that leaves without its turn unlinks itself.
struct Conn::WriteWaiter {
    WriteWaiter(Conn* c, Clock::time_point deadline)
        : conn(c), timer(c->socket_.get_executor(), deadline) {
        if (conn->waitTail_ != nullptr) {
            conn->waitTail_->next = this;
        } else {
            conn->waitHead_ = this;
        }
        conn->waitTail_ = this;
    }
    ~WriteWaiter() {
        if (granted) {
            return;
        }
        WriteWaiter* prev = nullptr;
        for (WriteWaiter* w = conn->waitHead_; w != nullptr; prev = w, w = w->next) {
            if (w != this) {
                continue;
            }
            (prev != nullptr ? prev->next : conn->waitHead_) = next;
            if (conn->waitTail_ == this) {
                conn->waitTail_ = prev;
            }
            break;
        }
    }
    WriteWaiter(const WriteWaiter&) = delete;
    WriteWaiter& operator=(const WriteWaiter&) = delete;

    Conn* conn;
    net::steady_timer timer;
    WriteWaiter* next = nullptr;
    bool granted = false;
};

// Holds the write turn for one frame and hands it to the first waiter when done.
struct Conn::WriteTurn {
    Conn* conn;
    ~WriteTurn() {
        WriteWaiter* w = conn->waitHead_;
        if (w == nullptr) {
            conn->writing_ = false;
            return;
        }
        conn->waitHead_ = w->next;
        if (conn->waitHead_ == nullptr) {
            conn->waitTail_ = nullptr;
        }
        w->next = nullptr;
        w->granted = true;  // writing_ stays true: the turn passes straight on
        w->timer.cancel();
    }
};

// Runs on the connection's loop (the timer's executor) when the read deadline may have passed.
struct Conn::ReadDeadlineHandler {
    std::weak_ptr<Conn> weak;
    void operator()(Error ec) const {
        const auto conn = weak.lock();
        if (ec || !conn || conn->readDeadline_ > Clock::now()) {
            return;
        }
        conn->readTimedOut_ = true;
        if (conn->readPending_) {
            conn->readSignal_.emit(net::cancellation_type::terminal);
        }
    }
};

// Runs on the connection's loop when the deadline of write number `seq` passes.
struct Conn::WriteDeadlineHandler {
    std::weak_ptr<Conn> weak;
    std::uint32_t seq;
    void operator()(Error ec) const {
        const auto conn = weak.lock();
        if (ec || !conn || !conn->writeInFlight_ || conn->writeSeq_ != seq) {
            return;
        }
        conn->writeTimedOut_ = true;
        conn->writeSignal_.emit(net::cancellation_type::terminal);
    }
};

Conn::Conn(Token, net::ip::tcp::socket socket) : socket_(std::move(socket)) {
    Error ignored;
    // Writes that do not wait (TryWriteTexts) need the socket's own calls not to block.
    socket_.non_blocking(true, ignored);
    local_ = socket_.local_endpoint(ignored);
    remote_ = socket_.remote_endpoint(ignored);
}

Conn::~Conn() = default;

void Conn::Close() {
    closed_ = true;
    if (readTimer_) {
        readTimer_->cancel();
    }
    Error ignored;
    socket_.close(ignored);
}

Error Conn::SetReadDeadline(std::optional<Clock::time_point> deadline) {
    if (closed_) {
        return Errc::ConnClosed;
    }
    readDeadline_ = deadline.value_or(Clock::time_point::max());
    readTimedOut_ = false;
    if (!deadline) {
        if (readTimer_) {
            readTimer_->cancel();
        }
        return {};
    }
    if (!readTimer_) {
        readTimer_ = std::make_unique<net::steady_timer>(socket_.get_executor());
    }
    readTimer_->expires_at(*deadline);  // cancels the previous wait
    readTimer_->async_wait(ReadDeadlineHandler{weak_from_this()});
    return {};
}

// ---- reading

std::string Conn::netErrorText(std::string_view op, Error ec) const {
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
    text += hostPort(local_);
    text += "->";
    text += hostPort(remote_);
    text += ": ";
    text += reason;
    return text;
}

ReadError Conn::readFailure(Error ec) const {
    if (ec == net::error::eof) {
        return {Errc::Closed, 1006, CloseErrorText(1006, "unexpected EOF")};
    }
    return {ec, 0, netErrorText("read", ec)};
}

// One socket read into [data, data+size); size 0 waits until the socket is readable, so an
// idle connection holds no buffer. Maps cancellations to our deadline or our Close().
net::awaitable<std::pair<Error, std::size_t>> Conn::readSome(std::uint8_t* data, std::size_t size) {
    if (closed_) {
        co_return std::pair{Error(Errc::ConnClosed), std::size_t{0}};
    }
    if (readTimedOut_ || readDeadline_ <= Clock::now()) {
        co_return std::pair{Error(Errc::Timeout), std::size_t{0}};
    }
    readPending_ = true;
    auto token = net::bind_cancellation_slot(readSignal_.slot(), await);
    Error ec;
    std::size_t n = 0;
    if (size == 0) {
        auto [waitEc] = co_await socket_.async_wait(net::socket_base::wait_read, token);
        ec = waitEc;
    } else {
        auto [readEc, got] = co_await socket_.async_read_some(net::buffer(data, size), token);
        ec = readEc;
        n = got;
    }
    readPending_ = false;
    readSignal_.slot().clear();
    if (ec) {
        if (closed_) {
            ec = Errc::ConnClosed;
        } else if (ec == net::error::operation_aborted) {
            ec = Errc::Timeout;  // only the read deadline cancels a read
        }
    }
    co_return std::pair{ec, n};
}

// Makes at least `bytes` (at most MaxFrameHeader) unread bytes available in the buffer.
net::awaitable<Error> Conn::fill(std::size_t bytes) {
    while (readEnd_ - readPos_ < bytes) {
        if (!readBuf_) {
            auto [ec, ignored] = co_await readSome(nullptr, 0);
            if (ec) {
                co_return ec;
            }
            readBuf_ = std::make_unique<std::uint8_t[]>(readChunk);
            readPos_ = readEnd_ = 0;
        } else if (readChunk - readPos_ < bytes) {
            std::memmove(readBuf_.get(), readBuf_.get() + readPos_, readEnd_ - readPos_);
            readEnd_ -= readPos_;
            readPos_ = 0;
        }
        auto [ec, n] = co_await readSome(readBuf_.get() + readEnd_, readChunk - readEnd_);
        if (ec) {
            co_return ec;
        }
        readEnd_ += static_cast<std::uint32_t>(n);
    }
    co_return Error{};
}

void Conn::releaseReadBuffer() {
    if (readPos_ == readEnd_) {
        readBuf_.reset();
        readPos_ = readEnd_ = 0;
    }
}

net::awaitable<std::pair<Error, FrameHeader>> Conn::readHeader() {
    std::size_t needed = 2;
    for (;;) {
        auto ec = co_await fill(needed);
        if (ec) {
            co_return std::pair{ec, FrameHeader{}};
        }
        const auto parsed =
            ParseFrameHeader({readBuf_.get() + readPos_, std::size_t{readEnd_ - readPos_}});
        if (parsed.header) {
            readPos_ += static_cast<std::uint32_t>(parsed.header->size);
            co_return std::pair{Error{}, *parsed.header};
        }
        needed = parsed.needed;
    }
}

// Fills [data, data+size) with payload: first what the buffer holds, the rest read
// straight into the destination.
net::awaitable<Error> Conn::readPayload(std::uint8_t* data, std::size_t size) {
    const std::size_t buffered = std::min<std::size_t>(size, readEnd_ - readPos_);
    if (buffered > 0) {
        std::memcpy(data, readBuf_.get() + readPos_, buffered);
        readPos_ += static_cast<std::uint32_t>(buffered);
    }
    std::size_t done = buffered;
    while (done < size) {
        auto [ec, n] = co_await readSome(data + done, size - done);
        if (ec) {
            co_return ec;
        }
        done += n;
    }
    co_return Error{};
}

net::awaitable<void> Conn::writeClose(int code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    payload += reason;
    auto ignored = co_await WriteControl(Opcode::Close, std::move(payload),
                                         Clock::now() + controlAnswerTimeout);
    (void)ignored;
}

net::awaitable<ReadError> Conn::failProtocol(ProtocolError error) {
    co_await writeClose(1002, error.reason);
    co_return ReadError{error.code, 0, "websocket: " + error.reason};
}

// Handles one control frame inside a read; a value ends the read with that error.
net::awaitable<std::optional<ReadError>> Conn::handleControl(const FrameHeader& h,
                                                             std::span<std::uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    switch (static_cast<Opcode>(h.opcode)) {
        case Opcode::Ping: {
            auto ec = co_await WriteControl(Opcode::Pong, std::string(text),
                                            Clock::now() + controlAnswerTimeout);
            // A close already sent or a timed-out answer leave the read going.
            if (ec && ec != Errc::CloseSent && ec != Errc::WriteTimeout) {
                co_return ReadError{ec, 0, netErrorText("write", ec)};
            }
            co_return std::nullopt;
        }
        case Opcode::Pong: {
            if (pongHandler_) {
                const Error ec = pongHandler_(text);
                if (ec) {
                    co_return ReadError{ec, 0, ec.message()};
                }
            }
            co_return std::nullopt;
        }
        default:
            break;
    }
    auto close = ParseClosePayload(payload);
    if (!close) {
        auto failed = co_await failProtocol(std::move(close.error()));
        co_return failed;
    }
    Error handlerError;
    if (closeHandler_) {
        // A copy: the handler may suspend, and may be replaced meanwhile.
        CloseHandler handler = closeHandler_;
        auto ec = co_await handler(close->code, close->text);
        handlerError = ec;
    } else if (close->code == 1005) {
        auto ignored =
            co_await WriteControl(Opcode::Close, {}, Clock::now() + controlAnswerTimeout);
        (void)ignored;
    } else {
        co_await writeClose(close->code, {});
    }
    if (handlerError) {
        co_return ReadError{handlerError, 0, handlerError.message()};
    }
    co_return ReadError{Errc::Closed, close->code, CloseErrorText(close->code, close->text)};
}

net::awaitable<ReadResult> Conn::readMessage() {
    Message msg;
    bool inMessage = false;
    for (;;) {
        auto [ec, h] = co_await readHeader();
        if (ec) {
            co_return readFailure(ec);
        }
        if (auto bad = CheckFrame(h, inMessage)) {
            auto failed = co_await failProtocol(std::move(*bad));
            co_return failed;
        }
        if (IsControl(h.opcode)) {
            std::array<std::uint8_t, MaxControlPayload> buf;
            const auto size = static_cast<std::size_t>(h.length);
            auto readEc = co_await readPayload(buf.data(), size);
            if (readEc) {
                co_return readFailure(readEc);
            }
            Unmask({buf.data(), size}, h.mask);
            auto failed = co_await handleControl(h, {buf.data(), size});
            if (failed) {
                co_return std::move(*failed);
            }
            continue;
        }
        if (!inMessage) {
            msg.type = h.opcode == static_cast<std::uint8_t>(Opcode::Text) ? MessageType::Text
                                                                           : MessageType::Binary;
            inMessage = true;
        }
        if (h.length > readLimit_ - msg.data.size()) {
            co_await writeClose(1009, {});
            co_return ReadError{Errc::ReadLimit, 0, "websocket: read limit exceeded"};
        }
        // The message grows by at most one step ahead of the bytes that arrived: a declared
        // length alone commits no memory.
        auto left = static_cast<std::size_t>(h.length);
        std::size_t phase = 0;
        while (left > 0) {
            const std::size_t start = msg.data.size();
            const std::size_t size = std::min(left, payloadStep);
            msg.data.resize(start + size);
            auto* dest = reinterpret_cast<std::uint8_t*>(msg.data.data()) + start;
            auto readEc = co_await readPayload(dest, size);
            if (readEc) {
                co_return readFailure(readEc);
            }
            phase = Unmask({dest, size}, h.mask, phase);
            left -= size;
        }
        if (h.fin) {
            co_return msg;
        }
    }
}

net::awaitable<ReadResult> Conn::ReadMessage() {
    if (readError_) {
        co_return *readError_;
    }
    if (!readBuf_) {
        // Idle: wait for the socket to become readable in this frame, so the frames of a read
        // in progress (and the read buffer) exist only while a message arrives.
        auto [ec, ignored] = co_await readSome(nullptr, 0);
        if (ec) {
            readError_ = std::make_unique<ReadError>(readFailure(ec));
            co_return *readError_;
        }
        readBuf_ = std::make_unique<std::uint8_t[]>(readChunk);
        readPos_ = readEnd_ = 0;
    }
    auto result = co_await readMessage();
    if (!result) {
        readError_ = std::make_unique<ReadError>(result.error());
    }
    releaseReadBuffer();
    co_return result;
}

// ---- writing

Error Conn::writeRefusal() const {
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

// Writes whole frames (of one opcode) when the turn comes. Failures of the write itself stick;
// frames that never got the turn leave the connection as it was.
net::awaitable<Error> Conn::writeFrames(Opcode opcode, std::span<const net::const_buffer> buffers,
                                        std::optional<Clock::time_point> deadline, bool turnHeld) {
    if (!turnHeld) {
        if (auto refused = writeRefusal()) {
            co_return refused;
        }
    }
    std::optional<WriteWaiter> waiter;
    if (turnHeld) {
        // The turn was kept for this write by TryWriteTexts.
    } else if (writing_) {
        waiter.emplace(this, deadline.value_or(Clock::time_point::max()));
        auto [ignored] = co_await waiter->timer.async_wait(await);
        (void)ignored;
        if (!waiter->granted) {
            co_return Error(Errc::WriteTimeout);  // the deadline came first
        }
    } else {
        writing_ = true;
    }
    WriteTurn turn{this};
    // With the turn kept by TryWriteTexts nothing ran since it checked, and part of a frame may
    // already be out: the write goes on (a passed deadline fails it through the timer).
    if (!turnHeld) {
        if (auto refused = writeRefusal()) {
            co_return refused;
        }
        if (deadline && *deadline <= Clock::now()) {
            co_return Error(Errc::WriteTimeout);
        }
    }
    const std::uint32_t seq = ++writeSeq_;
    std::optional<net::steady_timer> timer;
    if (deadline) {
        timer.emplace(socket_.get_executor(), *deadline);
        timer->async_wait(WriteDeadlineHandler{weak_from_this(), seq});
    }
    writeInFlight_ = true;
    auto [ec, n] = co_await net::async_write(
        socket_, buffers, net::bind_cancellation_slot(writeSignal_.slot(), await));
    (void)n;
    writeInFlight_ = false;
    writeSignal_.slot().clear();
    if (timer) {
        timer->cancel();
    }
    const bool timedOut = writeTimedOut_;
    writeTimedOut_ = false;
    if (ec) {
        writeError_ = timedOut ? Error(Errc::WriteTimeout) : closed_ ? Error(Errc::ConnClosed) : ec;
        co_return writeError_;
    }
    if (opcode == Opcode::Close) {
        closeSent_ = true;
    }
    co_return Error{};
}

net::awaitable<Error> Conn::WriteText(std::shared_ptr<const std::string> payload,
                                      std::optional<Clock::time_point> deadline) {
    auto ec = co_await WriteTexts(std::span(&payload, 1), deadline);
    co_return ec;
}

namespace {

using FrameHead = std::array<std::uint8_t, MaxServerFrameHeader>;

// The gather list of the text frames of payloads without their first `skip` bytes.
std::size_t gatherTexts(Conn::Payloads payloads, std::span<FrameHead> heads,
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
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::string& payload = *payloads[i];
        const std::size_t headSize = BuildFrameHeader(heads[i], Opcode::Text, true, payload.size());
        add(net::buffer(heads[i].data(), headSize));
        add(net::buffer(payload));
    }
    return count;
}

}  // namespace

Conn::WriteNow Conn::TryWriteTexts(Payloads payloads) {
    if (payloads.size() > MaxBatch) {
        return {Error(Errc::BatchTooLarge), true, 0};
    }
    if (auto refused = writeRefusal()) {
        return {refused, true, 0};
    }
    if (writing_) {
        return {};
    }
    std::array<FrameHead, MaxBatch> heads;
    std::array<net::const_buffer, 2 * MaxBatch> buffers;
    const std::size_t count = gatherTexts(payloads, heads, buffers, 0);
    const std::span<const net::const_buffer> list(buffers.data(), count);
    const std::size_t total = net::buffer_size(list);
    Error ec;
    const std::size_t n = socket_.write_some(list, ec);
    if (ec && ec != net::error::would_block && ec != net::error::try_again) {
        writeError_ = ec;
        return {ec, true, 0};
    }
    if (!ec && n == total) {
        return {{}, true, n};
    }
    writing_ = true;
    turnHeldForRest_ = true;
    return {{}, false, ec ? 0 : n};
}

net::awaitable<Error> Conn::WriteTexts(Payloads payloads, std::optional<Clock::time_point> deadline,
                                       std::size_t written) {
    if (payloads.size() > MaxBatch) {
        co_return Error(Errc::BatchTooLarge);
    }
    const bool turnHeld = std::exchange(turnHeldForRest_, false);
    // Kept on the heap: this frame lives while the socket is too full to take the frames.
    std::vector<FrameHead> heads(payloads.size());
    std::vector<net::const_buffer> buffers(2 * payloads.size());
    buffers.resize(gatherTexts(payloads, heads, buffers, written));
    auto ec = co_await writeFrames(Opcode::Text, buffers, deadline, turnHeld);
    co_return ec;
}

net::awaitable<Error> Conn::WriteControl(Opcode opcode, std::string payload,
                                         Clock::time_point deadline) {
    if (!IsControl(static_cast<std::uint8_t>(opcode)) || opcode > Opcode::Pong ||
        payload.size() > MaxControlPayload) {
        co_return Error(Errc::BadControlFrame);
    }
    // Header and payload in one piece: a control frame is at most 127 bytes.
    std::array<std::uint8_t, 2 + MaxControlPayload> frame;
    std::span<std::uint8_t, MaxServerFrameHeader> head(frame.data(), MaxServerFrameHeader);
    const std::size_t headSize = BuildFrameHeader(head, opcode, true, payload.size());
    std::memcpy(frame.data() + headSize, payload.data(), payload.size());
    const std::array<net::const_buffer, 1> buffers{
        net::buffer(frame.data(), headSize + payload.size())};
    auto ec = co_await writeFrames(opcode, buffers, deadline);
    co_return ec;
}

// ---- accepting

net::awaitable<Result<std::shared_ptr<Conn>>> Accept(net::ip::tcp::socket socket,
                                                     std::string leftover, std::string acceptKey) {
    Error ignored;
    if (!leftover.empty()) {
        socket.close(ignored);
        co_return Error(Errc::UnreadBytes);
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: ";
    answer += acceptKey;
    answer += "\r\n\r\n";
    auto [ec, n] = co_await net::async_write(socket, net::buffer(answer), await);
    (void)n;
    if (ec) {
        socket.close(ignored);
        co_return ec;
    }
    co_return std::make_shared<Conn>(Conn::Token{}, std::move(socket));
}

}  // namespace websocket
