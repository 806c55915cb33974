#pragma once

// Loopback fixture for Subscriber: real loops, each run by a thread of its own, and raw client
// sockets driven by the test's thread with blocking reads and writes. Every client read gives up
// after a generous timeout, so a frame that never comes fails the test instead of hanging it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "connection/subscriber.h"
#include "logger/logger.h"
#include "models/channel.h"
#include "readAll.h"
#include "rendezvous/loops.h"
#include "ticker/ticker.h"

namespace connection_test {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

inline constexpr std::uint8_t clientMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// The head of a client frame (masked unless told otherwise); `b0` is the first byte as sent.
inline std::string ClientHead(std::uint8_t b0, std::uint64_t n, bool masked = true) {
    std::string out(1, static_cast<char>(b0));
    const std::uint8_t maskBit = masked ? 0x80 : 0;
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
        out.append(reinterpret_cast<const char*>(clientMask), 4);
    }
    return out;
}

// Payload bytes masked as the bytes at `offset` of a frame's payload.
inline std::string Masked(std::string_view payload, std::size_t offset = 0) {
    std::string out(payload);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char>(out[i] ^ clientMask[(offset + i) % 4]);
    }
    return out;
}

inline std::string ClientFrame(std::uint8_t b0, std::string_view payload, bool masked = true) {
    return ClientHead(b0, payload.size(), masked) +
           (masked ? Masked(payload) : std::string(payload));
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

// One server frame, or nothing at the end of the stream (or when none came in time).
inline std::optional<Frame> ReadFrame(tcp::socket& s) {
    boost::system::error_code ec;
    std::uint8_t head[2];
    net::read(s, net::buffer(head), ec);
    if (ec) {
        return std::nullopt;
    }
    EXPECT_EQ(head[1] & 0x80, 0) << "server frame masked";
    std::uint64_t n = head[1] & 0x7f;
    if (n >= 126) {
        std::uint8_t ext[8];
        const std::size_t extSize = n == 126 ? 2 : 8;
        net::read(s, net::buffer(ext, extSize), ec);
        n = 0;
        for (std::size_t i = 0; i < extSize; ++i) {
            n = (n << 8) | ext[i];
        }
    }
    Frame f{head[0], std::string(n, '\0')};
    net::read(s, net::buffer(f.payload), ec);
    if (ec) {
        return std::nullopt;
    }
    return f;
}

// True when the server ended the stream (rather than the read timing out).
inline bool AtEnd(tcp::socket& s) {
    char byte;
    boost::system::error_code ec;
    s.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
}

template <class Pred>
bool Eventually(Pred ready, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Both ends of one subscriber connection.
struct Peer {
    tcp::socket client;
    std::weak_ptr<connection::Subscriber> sub;
    int serverFd = -1;
    std::size_t loop = 0;

    void Send(std::string_view bytes) { net::write(client, net::buffer(bytes)); }
    // Waits until the server has read every byte sent so far.
    bool Drained() {
        int unread = 0;
        int unsent = 0;
        return Eventually([&] {
            return ::ioctl(serverFd, FIONREAD, &unread) == 0 && unread == 0 &&
                   ::ioctl(client.native_handle(), SIOCOUTQ, &unsent) == 0 && unsent == 0;
        });
    }
    bool Ended() const {
        return Eventually([&] { return sub.expired(); });
    }
};

// `count` loops on threads of their own, the log captured in a memory file with DEBUG on.
class SubscriberTest : public ::testing::Test {
protected:
    explicit SubscriberTest(std::size_t count = 1) : loops_(count) {
        logFd_ = ::memfd_create("log", 0);
        logger::Log.SetOutput(logFd_);
        logger::Log.SetThreshold(logger::Level::Debug);
        SetPingInterval(10);
        rendezvous::SetLoops(&loops_);
    }
    ~SubscriberTest() override {
        StopLoops();
        rendezvous::SetLoops(nullptr);
        logger::Log.SetOutput(1);
        ::close(logFd_);
    }

    // The period of the connections' pings and of the deadlines GetPingDeadline gives.
    void SetPingInterval(std::int64_t seconds) { ticker::SetPingInterval(seconds); }

    void StartLoops() {
        for (std::size_t i = 0; i < loops_.Count(); ++i) {
            threads_.emplace_back([this, i] { loops_.Run(i); });
        }
    }
    void StopLoops() {
        for (std::size_t i = 0; i < loops_.Count(); ++i) {
            loops_.At(i).stop();
        }
        for (auto& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

    // Runs fn on loop i and waits for its result.
    template <class F>
    auto On(std::size_t i, F fn) {
        using R = decltype(fn());
        std::promise<R> done;
        auto result = done.get_future();
        net::post(loops_.At(i), [&] {
            if constexpr (std::is_void_v<R>) {
                fn();
                done.set_value();
            } else {
                done.set_value(fn());
            }
        });
        return result.get();
    }

    // Connects a client over loopback and serves it with a Subscriber on loop i, counted as
    // the subscription does it. `sendBuffer` bounds the server socket's send buffer.
    Peer Open(const std::shared_ptr<models::Channel>& ch, std::size_t i = 0, int sendBuffer = 0) {
        tcp::acceptor acceptor(client_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(client_);
        if (sendBuffer > 0) {
            client.open(tcp::v4());
            client.set_option(net::socket_base::receive_buffer_size(sendBuffer));
        }
        client.connect(acceptor.local_endpoint());
        client.set_option(tcp::no_delay(true));
        const timeval timeout{20, 0};
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        tcp::socket server(loops_.At(i));
        acceptor.accept(server);
        if (sendBuffer > 0) {
            server.set_option(net::socket_base::send_buffer_size(sendBuffer));
        }
        const int fd = server.native_handle();
        auto sub = On(i, [&] {
            const auto local = server.local_endpoint();
            const auto remote = server.remote_endpoint();
            auto s = connection::Subscriber::Make(std::move(server), local, remote, ch, false);
            s->Start(models::AddListener(*ch));
            return std::weak_ptr<connection::Subscriber>(s);
        });
        return Peer{std::move(client), std::move(sub), fd, i};
    }

    std::string Log() const { return testutil::ReadAll(logFd_); }
    // Each of lines is in the log, in this order.
    ::testing::AssertionResult LogHasInOrder(const std::vector<std::string>& lines) const {
        const std::string log = Log();
        std::size_t at = 0;
        for (const auto& line : lines) {
            const auto found = log.find(line, at);
            if (found == std::string::npos) {
                return ::testing::AssertionFailure()
                       << "missing (in order) " << ::testing::PrintToString(line) << " in:\n"
                       << Shortened(log);
            }
            at = found + line.size();
        }
        return ::testing::AssertionSuccess();
    }
    // The log with each line cut to a readable length.
    static std::string Shortened(const std::string& log) {
        std::string out;
        std::size_t at = 0;
        while (at < log.size()) {
            auto end = log.find('\n', at);
            if (end == std::string::npos) {
                end = log.size();
            }
            out += log.substr(at, std::min<std::size_t>(end - at, 200));
            out += end - at > 200 ? "...\n" : "\n";
            at = end + 1;
        }
        return out;
    }
    std::size_t LogCount(std::string_view line) const {
        const std::string log = Log();
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            ++n;
        }
        return n;
    }

    rendezvous::Loops loops_;
    std::vector<std::thread> threads_;
    net::io_context client_;
    int logFd_ = -1;
};

}  // namespace connection_test
