#pragma once

// The hook client's own HTTP/1.1 writer: POSTs to plain http:// hooks at literal addresses on
// kept-alive connections, the request head built once per URL and each POST written in one
// system call, every answer read to its end.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "callback/hookAdmission.h"
#include "callback/hookAnswer.h"

namespace callback {

struct ParsedUrl;

// One connection of the writer and the post it carries, if any; idle ones are kept on their
// host (HookHost::idle).
struct HookConnection {
    enum class Phase { Connecting, Sending, Answering, Idle };
    int fd = -1;
    HookHost* host = nullptr;
    Phase phase = Phase::Connecting;
    bool reused = false;       // the post went out on a connection kept from before
    bool proven = false;       // a complete answer came back on it: no longer an attempt
    std::uint32_t events = 0;  // what the epoll set watches for it
    std::optional<HookJob> job;
    std::size_t sent = 0;  // bytes of head, tail and body written
    // The post's own header lines: its signature lines, Content-Length and the blank line.
    std::string tail;
    std::optional<HookAnswer> answer;
    std::multimap<HookClock::time_point, HookConnection*>::iterator timer;
    bool timed = false;
};

// Runs on the hook thread, which owns the epoll set the writer's sockets are in and hands it
// their readiness. Posts end through the admission; a redirect goes on through the starter.
class HookWriter {
public:
    HookWriter(const HookOptions& options, int epollFd, HookAdmission& admission,
               HookAdmission::Starter& starter);
    HookWriter(const HookWriter&) = delete;
    HookWriter& operator=(const HookWriter&) = delete;

    // Puts JOB, whose URL has an own writer target, on the wire: on the connection to its host
    // that was idle last, else (or when it is sent again) on a new one.
    void Start(HookJob job, HookHost& host, HookClock::time_point now);
    // The writer's connection on descriptor FD, null when FD is not one of them.
    [[nodiscard]] HookConnection* Connection(int fd) const {
        const auto index = static_cast<std::size_t>(fd);
        return index < byFd_.size() ? byFd_[index] : nullptr;
    }
    // The epoll set reported EVENTS for C.
    void OnReady(HookConnection& c, std::uint32_t events, HookClock::time_point now);
    // Fails the posts whose connect or whole time ran out; their connections close.
    void Expire(HookClock::time_point now);
    [[nodiscard]] std::optional<HookClock::time_point> NextDeadline() const;
    // After the hook thread has ended: the posts on the wire end as failed, every connection
    // closes.
    void AbandonAll();

private:
    const HookOptions& options_;
    const int epollFd_;
    HookAdmission& admission_;
    HookAdmission::Starter& starter_;
    std::size_t idleConns_ = 0;                                     // idle connections, all hosts
    std::multimap<HookClock::time_point, HookConnection*> timers_;  // connect and answer limits
    std::vector<HookConnection*> byFd_;

    bool open(HookConnection& c, const ParsedUrl& url);
    bool send(HookConnection& c, HookClock::time_point now);
    void receive(HookConnection& c, HookClock::time_point now);
    void answered(HookConnection& c, HookClock::time_point now);
    void fail(HookConnection& c, HookClock::time_point now);
    void close(HookConnection& c);
    void setEvents(HookConnection& c, std::uint32_t events);
    void setTimer(HookConnection& c, std::optional<HookClock::time_point> at);
    void writeTail(HookConnection& c) const;
    void track(int fd, HookConnection* c);
};

}  // namespace callback
