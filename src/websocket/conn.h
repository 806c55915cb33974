#pragma once

// One subscriber connection after the opening handshake. Every member is called on the
// connection's loop (the executor of the socket handed to Accept, run by one thread): the push
// worker writes and closes, the read worker reads, and the handlers below run inside a read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "websocket/errors.h"
#include "websocket/frame.h"

namespace websocket {

namespace net = boost::asio;

enum class MessageType { Text = 1, Binary = 2 };

struct Message {
    MessageType type = MessageType::Text;
    std::string data;
};

using ReadResult = boost::system::result<Message, ReadError>;

class Conn : public std::enable_shared_from_this<Conn> {
    struct Token {};

public:
    using Clock = std::chrono::steady_clock;
    // Called inside ReadMessage for a valid close frame; the read waits for it and then
    // fails with the close error (or with the handler's own error). The default answers
    // with a close frame echoing the code (empty for 1005), deadline one second.
    using CloseHandler = std::function<net::awaitable<Error>(int code, std::string text)>;
    // Called inside ReadMessage for every pong; an error ends the read with it.
    // The default does nothing.
    using PongHandler = std::function<Error(std::string_view appData)>;

    static constexpr std::size_t DefaultReadLimit = std::size_t{16} << 20;

    Conn(Token, net::ip::tcp::socket socket);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Reads one whole data message, joining fragments and handling the control frames met
    // on the way (pings answered with a pong of the same payload). The first failure sticks:
    // every later call gives it again.
    [[nodiscard]] net::awaitable<ReadResult> ReadMessage();

    // One text frame, final bit set, the payload as is. Without a deadline it waits as long
    // as the peer takes; with one, a write not finished by it fails with Errc::WriteTimeout.
    [[nodiscard]] net::awaitable<Error> WriteText(
        std::shared_ptr<const std::string> payload,
        std::optional<Clock::time_point> deadline = std::nullopt);

    // Several text frames in one write (one system call while the socket takes them all), in
    // the order given; at most MaxBatch of them (one gather list of the system's usual size).
    using Payloads = std::span<const std::shared_ptr<const std::string>>;
    static constexpr std::size_t MaxBatch = 32;

    // What a write that does not wait did.
    struct WriteNow {
        Error ec;                 // a failure (it sticks) or a refusal
        bool finished = false;    // every frame went out, or ec is set
        std::size_t written = 0;  // bytes the socket took
    };
    // Writes the frames of payloads as far as the socket takes them at once, in one system call.
    // When the write turn is taken by another frame nothing is written; when the socket took
    // only a part, the turn stays held and the caller must finish with WriteTexts(payloads,
    // deadline, written) before anything else is written.
    WriteNow TryWriteTexts(Payloads payloads);
    // Writes the frames of payloads, skipping the first `written` bytes that TryWriteTexts
    // already wrote. Deadline as for WriteText.
    [[nodiscard]] net::awaitable<Error> WriteTexts(
        Payloads payloads, std::optional<Clock::time_point> deadline = std::nullopt,
        std::size_t written = 0);

    // A ping, pong or close frame with at most 125 bytes of payload. Waiting for its turn
    // and writing both end at the deadline (Errc::WriteTimeout).
    [[nodiscard]] net::awaitable<Error> WriteControl(Opcode opcode, std::string payload,
                                                     Clock::time_point deadline);

    // A pending or later socket read fails with "i/o timeout" once the deadline passes;
    // nullopt removes it. Fails only after Close().
    Error SetReadDeadline(std::optional<Clock::time_point> deadline);

    // Largest message ReadMessage accepts; a longer one is answered with close 1009.
    void SetReadLimit(std::size_t bytes) { readLimit_ = bytes; }

    // An empty handler restores the default.
    void SetCloseHandler(CloseHandler handler) { closeHandler_ = std::move(handler); }
    void SetPongHandler(PongHandler handler) { pongHandler_ = std::move(handler); }

    // Closes the TCP connection without a frame. A pending read or write then fails with
    // "use of closed network connection".
    void Close();

    net::ip::tcp::socket::executor_type get_executor() { return socket_.get_executor(); }

    friend net::awaitable<Result<std::shared_ptr<Conn>>> Accept(net::ip::tcp::socket socket,
                                                                std::string leftover,
                                                                std::string acceptKey);

private:
    struct WriteWaiter;
    struct WriteTurn;
    struct ReadDeadlineHandler;
    struct WriteDeadlineHandler;

    net::awaitable<ReadResult> readMessage();
    net::awaitable<std::pair<Error, std::size_t>> readSome(std::uint8_t* data, std::size_t size);
    net::awaitable<Error> fill(std::size_t bytes);
    net::awaitable<std::pair<Error, FrameHeader>> readHeader();
    net::awaitable<Error> readPayload(std::uint8_t* data, std::size_t size);
    net::awaitable<std::optional<ReadError>> handleControl(const FrameHeader& h,
                                                           std::span<std::uint8_t> payload);
    net::awaitable<ReadError> failProtocol(ProtocolError error);
    net::awaitable<void> writeClose(int code, std::string_view reason);
    net::awaitable<Error> writeFrames(Opcode opcode, std::span<const net::const_buffer> buffers,
                                      std::optional<Clock::time_point> deadline,
                                      bool turnHeld = false);
    Error writeRefusal() const;
    void releaseReadBuffer();
    ReadError readFailure(Error ec) const;
    std::string netErrorText(std::string_view op, Error ec) const;

    net::ip::tcp::socket socket_;
    net::ip::tcp::endpoint local_;
    net::ip::tcp::endpoint remote_;

    // Read side: a buffer that exists only while a frame is being read, and the deadline.
    std::unique_ptr<std::uint8_t[]> readBuf_;
    std::uint32_t readPos_ = 0;
    std::uint32_t readEnd_ = 0;
    std::size_t readLimit_ = DefaultReadLimit;
    Clock::time_point readDeadline_ = Clock::time_point::max();
    std::unique_ptr<net::steady_timer> readTimer_;
    net::cancellation_signal readSignal_;
    std::unique_ptr<ReadError> readError_;

    // Write side: the turn is held by one frame at a time; waiters queue in FIFO order.
    net::cancellation_signal writeSignal_;
    WriteWaiter* waitHead_ = nullptr;
    WriteWaiter* waitTail_ = nullptr;
    Error writeError_;
    std::uint32_t writeSeq_ = 0;

    bool readPending_ = false;
    bool readTimedOut_ = false;
    bool writing_ = false;
    bool turnHeldForRest_ = false;  // TryWriteTexts wrote part of a batch and kept the turn
    bool writeInFlight_ = false;
    bool writeTimedOut_ = false;
    bool closeSent_ = false;
    bool closed_ = false;

    CloseHandler closeHandler_;
    PongHandler pongHandler_;
};

// Takes the connection over after a successful CheckHandshake. `leftover` holds the bytes
// the HTTP parser read past the request: when there are any, the connection is closed
// without an answer and the call fails. Otherwise writes the 101 answer (no deadline);
// a failed write closes the connection and fails.
net::awaitable<Result<std::shared_ptr<Conn>>> Accept(net::ip::tcp::socket socket,
                                                     std::string leftover, std::string acceptKey);

}  // namespace websocket
