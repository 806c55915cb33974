/*
 * A handler turns each parsed Request into an Answer, whose raw bytes go out unchanged and whose
 * Then settles what becomes of the connection. Bytes pass from acceptLoop to serve, which gathers
 * a head and body through readMore, calls the handler, logs the request and only then sends. The
 * log is guarded by mutex_, but the handler runs outside that lock and on several threads at once,
 * so state it shares needs its own protection. Blocked threads notice stop_ by polling in 20 ms
 * steps.
 */
#pragma once

// A small loopback HTTP/1.1 server for the hook client's tests: it records every request
// it reads and answers each with what the test's handler says. One thread accepts, one
// thread serves each connection; all stop when the server is destroyed.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hooktest {

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string raw;  // the request's bytes as they came

    // Compares names exactly, so name must be in lower case. Repeats are counted, which tells a
    // header sent twice from one sent once.
    int Count(std::string_view name) const {
        return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                              [&](const auto& h) { return h.first == name; }));
    }
    // The first match wins. An absent header and an empty one both give "", and Count tells them
    // apart.
    std::string Header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) {
                return v;
            }
        }
        return "";
    }
};

// What to do with a request: send raw, then keep the connection, close it, reset it, or
// hold it open without answering anything more.
enum class Then { Keep, Close, Reset, Hang };
struct Answer {
    std::string raw;
    Then then = Then::Keep;
};

// The final blank line is added here, so each extra header must bring its own line end.
// Status(200) gives "HTTP/1.1 200 X\r\nContent-Length: 0\r\n\r\n"; the zero length lets a client
// see the end of the answer while the connection stays open.
inline Answer Status(int code, std::string_view extraHeaders = "") {
    return {"HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\n" +
            std::string(extraHeaders) + "\r\n"};
}
inline Answer Ok() {
    return Status(200);
}
inline Answer Redirect(int code, std::string_view location) {
    return Status(code, "Location: " + std::string(location) + "\r\n");
}

using Handler = std::function<Answer(const Request&)>;

class Server {
public:
    // Failure to listen ends the process, so tests using this form need not check Listening().
    explicit Server(Handler handler = [](const Request&) { return Ok(); })
        : Server(std::move(handler), "127.0.0.1", 0) {
        if (listener_ < 0) {
            std::terminate();
        }
    }

    // Listens on a loopback address of either family and the given port (0: any free one);
    // Listening() tells whether it could.
    Server(Handler handler, const std::string& address, int port) : handler_(std::move(handler)) {
        sockaddr_storage addr{};
        socklen_t len = 0;
        // Both pointers view the same storage; the address text decides which one is filled, and
        // ss_family records the choice.
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof *v4;
        } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(port));
            len = sizeof *v6;
        } else {
            std::terminate();
        }
        listener_ = ::socket(addr.ss_family, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 512) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listener_);
            // The destructor and Listening() both test for -1, so the closed descriptor is not
            // closed again. No accept thread has started on this path.
            listener_ = -1;
            return;
        }
        // getsockname has overwritten addr with the bound address, so a request for port 0 yields
        // the port the system chose.
        port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
        // Started last, when listener_ is ready and the members declared after acceptor_ have been
        // constructed too.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    bool Listening() const { return listener_ >= 0; }

    ~Server() {
        // The order matters: once the accept thread has ended, nothing can add to workers_ during
        // the second loop, and the listener is closed only when nobody polls it. A handler that is
        // still running is waited for.
        stop_ = true;
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        for (auto& t : workers_) {
            t.join();
        }
        if (listener_ >= 0) {
            ::close(listener_);
        }
    }

    int Port() const { return port_; }
    std::string Url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Returns a copy made under the lock, so the caller can inspect it while more requests arrive.
    std::vector<Request> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Requests logged before the call count too. True means n or more are there, false that the
    // time ran out first.
    bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    }
    int Connections() const { return connections_.load(); }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // A timeout and an error both lead back to the check of stop_.
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            // Counted before the worker starts, so a connection is included by the time its first
            // request shows in Requests().
            connections_.fetch_add(1);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits for input while the server runs; false on stop, end of stream or error.
    bool readMore(int fd, std::string& buf) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            char chunk[65536];
            // One read may bring part of a request or several at once; callers look at buf again
            // after each success.
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }

    // Takes the head without its closing blank line. For "POST /a HTTP/1.1" the spaces are at 4
    // and 7, giving method "POST" and target "/a".
    static Request parseHead(std::string_view head) {
        Request r;
        auto eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 + 1);
        r.method = line.substr(0, sp1);
        r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        while (eol != std::string_view::npos && eol + 2 < head.size()) {
            const auto start = eol + 2;
            eol = head.find("\r\n", start);
            // On the last header eol is npos; the huge count is clamped to the end of head, and
            // the loop then stops.
            const std::string_view h = head.substr(start, eol - start);
            const auto colon = h.find(':');
            std::string name(h.substr(0, colon));
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::string_view value = h.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            r.headers.emplace_back(std::move(name), std::string(value));
        }
        return r;
    }

    void serve(int fd) {
        std::string buf;
        bool open = true;
        while (open) {
            // The buffer is searched before reading, so a request that came along with the
            // previous one is served at once.
            auto end = buf.find("\r\n\r\n");
            if (end == std::string::npos) {
                open = readMore(fd, buf);
                continue;
            }
            Request r = parseHead(std::string_view(buf).substr(0, end));
            const std::string length = r.Header("content-length");
            const std::size_t size = length.empty() ? 0 : std::stoul(length);
            // The 4 is the blank line after the head: with end at 50 and a body of 10, 64 bytes
            // are needed.
            while (open && buf.size() < end + 4 + size) {
                open = readMore(fd, buf);
            }
            // A request cut off in its body is neither logged nor answered.
            if (!open) {
                break;
            }
            r.body = buf.substr(end + 4, size);
            r.raw = buf.substr(0, end + 4 + size);
            buf.erase(0, end + 4 + size);
            const Answer a = handler_(r);
            {
                // Logged before the answer is sent, so a client that has its answer can rely on
                // the request being in Requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(r));
            }
            arrived_.notify_all();
            for (std::size_t sent = 0; sent < a.raw.size();) {
                // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                // vanished peer into an error instead of a SIGPIPE that would kill the test
                // process.
                const ssize_t n =
                    ::send(fd, a.raw.data() + sent, a.raw.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            if (a.then == Then::Reset) {
                // Lingering for zero seconds makes close send a reset instead of an orderly end.
                const linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                break;
            }
            if (a.then == Then::Close) {
                break;
            }
            if (a.then == Then::Hang) {
                // Input is read and dropped until the peer leaves or the server stops, which keeps
                // the socket open meanwhile.
                while (readMore(fd, buf)) {
                }
                break;
            }
        }
        ::close(fd);
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // touched by the accept thread, joined after it
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Request> requests_;
};

}  // namespace hooktest
