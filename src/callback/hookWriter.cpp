#include "callback/hookWriter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "callback/hookSignature.h"
#include "callback/hookUrl.h"

namespace callback {

HookWriter::HookWriter(const HookOptions& options, int epollFd, HookAdmission& admission,
                       HookAdmission::Starter& starter)
    : options_(options), epollFd_(epollFd), admission_(admission), starter_(starter) {}

void HookWriter::track(int fd, HookConnection* c) {
    const auto index = static_cast<std::size_t>(fd);
    if (index >= byFd_.size()) {
        byFd_.resize(std::max<std::size_t>(index + 1, byFd_.size() * 2));
    }
    byFd_[index] = c;
}

void HookWriter::Start(HookJob job, HookHost& host, HookClock::time_point now) {
    if (!job.retried) {
        admission_.CountOwnWrite();
    }
    HookConnection* c = nullptr;
    if (!host.idle.empty() && !job.retried) {
        c = host.idle.back();
        host.idle.pop_back();
        --idleConns_;
        c->reused = true;
    } else {
        auto fresh = std::make_unique<HookConnection>();
        fresh->host = &host;
        if (!open(*fresh, UrlOf(job))) {
            admission_.Finish(std::move(job), false);
            return;
        }
        c = fresh.release();
    }
    ++host.active;
    c->job = std::move(job);
    c->sent = 0;
    c->answer.emplace();
    if (c->phase == HookConnection::Phase::Connecting) {
        setTimer(*c, std::min(c->job->deadline, now + options_.connectTimeout));
        return;
    }
    setTimer(*c, c->job->deadline);
    c->phase = HookConnection::Phase::Sending;
    send(*c, now);
}

// Opens a non-blocking connection to the URL's target and watches it for the end of the
// connect.
bool HookWriter::open(HookConnection& c, const ParsedUrl& url) {
    const OwnTarget& target = *url.target;
    const int fd =
        ::socket(target.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.addressSize) !=
            0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return false;
    }
    c.fd = fd;
    c.phase = HookConnection::Phase::Connecting;
    c.reused = false;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return false;
    }
    c.events = EPOLLOUT;
    track(fd, &c);
    c.proven = false;
    ++c.host->attempts;
    return true;
}

void HookWriter::setEvents(HookConnection& c, std::uint32_t events) {
    if (c.events == events) {
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = events;
}

void HookWriter::setTimer(HookConnection& c, std::optional<HookClock::time_point> at) {
    if (c.timed) {
        if (at && c.timer->first == *at) {
            return;
        }
        timers_.erase(c.timer);
        c.timed = false;
    }
    if (at) {
        c.timer = timers_.emplace(*at, &c);
        c.timed = true;
    }
}

void HookWriter::OnReady(HookConnection& c, std::uint32_t events, HookClock::time_point now) {
    switch (c.phase) {
        case HookConnection::Phase::Connecting: {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0 ||
                (events & (EPOLLERR | EPOLLHUP)) != 0) {
                fail(c, now);
                return;
            }
            c.phase = HookConnection::Phase::Sending;
            setTimer(c, c.job->deadline);
            send(c, now);
            return;
        }
        case HookConnection::Phase::Sending:
            if ((events & EPOLLOUT) != 0 &&
                (!send(c, now) || c.phase != HookConnection::Phase::Answering)) {
                return;
            }
            if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                receive(c, now);
            }
            return;
        case HookConnection::Phase::Answering:
            receive(c, now);
            return;
        case HookConnection::Phase::Idle: {
            // The server closed a kept connection, or sent something unasked: it is not used
            // again.
            HookHost& host = *c.host;
            host.idle.erase(std::find(host.idle.begin(), host.idle.end(), &c));
            --idleConns_;
            close(c);
            admission_.ForgetIfIdle(host);
            return;
        }
    }
}

// Writes what is left of the request: head, length line and body in one call where the socket
// takes them. False when the connection failed and is gone.
bool HookWriter::send(HookConnection& c, HookClock::time_point now) {
    if (c.sent == 0) {
        writeTail(c);  // the timestamp is the time the post is written
    }
    const std::string& head = UrlOf(*c.job).target->head;
    const std::string& body = *c.job->body;
    const std::size_t total = head.size() + c.tail.size() + body.size();
    while (c.sent < total) {
        iovec parts[3];
        int count = 0;
        std::size_t skip = c.sent;
        for (const std::string_view part :
             {std::string_view(head), std::string_view(c.tail), std::string_view(body)}) {
            if (skip >= part.size()) {
                skip -= part.size();
                continue;
            }
            parts[count++] = iovec{const_cast<char*>(part.data() + skip), part.size() - skip};
            skip = 0;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                setEvents(c, EPOLLIN | EPOLLOUT);
                return true;
            }
            if (errno == EINTR) {
                continue;
            }
            fail(c, now);
            return false;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    c.phase = HookConnection::Phase::Answering;
    setEvents(c, EPOLLIN);
    return true;
}

// Reads what the socket holds into the answer, a bounded amount per wake-up so that a
// receiver that keeps the socket full cannot hold the thread from the other sockets and the
// time limits (the epoll set is level-triggered: what is left wakes the thread again). Ends the
// post when the answer is complete or the connection failed.
void HookWriter::receive(HookConnection& c, HookClock::time_point now) {
    constexpr int readsPerWake = 4;
    thread_local char buffer[64 * 1024];
    for (int reads = 0; reads < readsPerWake; ++reads) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            switch (c.answer->Feed(buffer, static_cast<std::size_t>(n))) {
                case HookAnswer::Progress::More:
                    continue;
                case HookAnswer::Progress::Done:
                    answered(c, now);
                    return;
                case HookAnswer::Progress::Bad:
                    fail(c, now);
                    return;
            }
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n == 0 && c.answer->End() == HookAnswer::Progress::Done) {
            answered(c, now);
            return;
        }
        fail(c, now);
        return;
    }
}

// A complete answer: the post is done, or followed by libcurl after a redirect; the connection
// is kept for the next post to its host when it may carry one.
void HookWriter::answered(HookConnection& c, HookClock::time_point now) {
    HookHost& host = *c.host;
    if (!c.proven) {
        c.proven = true;
        HookAdmission::AttemptEnded(host, true);
    }
    HookJob job = std::move(*c.job);
    c.job.reset();
    --host.active;
    const int status = c.answer->Status();
    const bool redirect = status / 100 == 3 && !c.answer->Location().empty();
    if (redirect) {
        FollowRedirect(std::move(job), host, status, c.answer->Location(), admission_, starter_,
                       now);
    } else {
        admission_.Finish(std::move(job), true, status);
    }
    if (c.answer->Reusable() && c.phase == HookConnection::Phase::Answering &&
        idleConns_ < IdleConnectionCache) {
        c.answer.reset();
        c.phase = HookConnection::Phase::Idle;
        setTimer(c, std::nullopt);
        host.idle.push_back(&c);
        ++idleConns_;
    } else {
        close(c);
    }
    admission_.StartWaiting(host, now);
    admission_.ForgetIfIdle(host);
}

// The connection failed before a complete answer. A post sent on a kept connection that the
// server had closed, with no byte of an answer back, is sent once more on a new connection.
void HookWriter::fail(HookConnection& c, HookClock::time_point now) {
    HookHost& host = *c.host;
    HookJob job = std::move(*c.job);
    c.job.reset();
    const bool retry = c.reused && !job.retried && !c.answer->Started() &&
                       c.phase != HookConnection::Phase::Connecting && job.deadline > now;
    if (!c.proven) {
        HookAdmission::AttemptEnded(host, false);
    }
    close(c);
    --host.active;
    if (retry) {
        job.retried = true;
        Start(std::move(job), host, now);
    } else {
        admission_.Finish(std::move(job), false);
    }
    admission_.StartWaiting(host, now);
    admission_.ForgetIfIdle(host);
}

void HookWriter::close(HookConnection& c) {
    setTimer(c, std::nullopt);
    track(c.fd, nullptr);
    ::close(c.fd);  // closing takes it out of the epoll set
    delete &c;
}

void HookWriter::Expire(HookClock::time_point now) {
    while (!timers_.empty() && timers_.begin()->first <= now) {
        HookConnection& c = *timers_.begin()->second;
        timers_.erase(timers_.begin());
        c.timed = false;
        HookHost& host = *c.host;
        HookJob job = std::move(*c.job);
        c.job.reset();
        if (!c.proven) {
            HookAdmission::AttemptEnded(host, false);
        }
        close(c);
        --host.active;
        admission_.Finish(std::move(job), false);
        admission_.StartWaiting(host, now);
        admission_.ForgetIfIdle(host);
    }
}

std::optional<HookClock::time_point> HookWriter::NextDeadline() const {
    if (timers_.empty()) {
        return std::nullopt;
    }
    return timers_.begin()->first;
}

// The own writer's lines after the shared head: the signature lines, when the post is signed,
// then Content-Length and the blank line that ends the head.
void HookWriter::writeTail(HookConnection& c) const {
    const std::string& body = *c.job->body;
    c.tail.clear();
    if (c.job->signing) {
        for (const std::string& line :
             SignatureHeaders(options_.signingKey, UnixSecondsNow(), body)) {
            c.tail.append(line).append("\r\n");
        }
    }
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, body.size()).ptr;
    c.tail.append("Content-Length: ")
        .append(digits, static_cast<std::size_t>(end - digits))
        .append("\r\n\r\n");
}

void HookWriter::AbandonAll() {
    while (!timers_.empty()) {
        HookConnection& c = *timers_.begin()->second;
        admission_.Finish(std::move(*c.job), false);
        close(c);
    }
    admission_.ForEachHost([this](HookHost& host) {
        for (HookConnection* c : host.idle) {
            close(*c);
        }
        host.idle.clear();
    });
}

}  // namespace callback
