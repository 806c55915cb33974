#pragma once

// The hook client's libcurl glue: one multi handle driven through its socket and timer
// callbacks by the hook thread's epoll set, its easy handles kept for later posts. It carries
// every post the own writer does not: https, host names, credentials, redirects, proxies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "callback/hookAdmission.h"

namespace callback {

// Runs on the hook thread, the only user of the multi handle and of the easy handles; the
// epoll set is the thread's. Posts end through the admission; a redirect of a signed post goes
// on through the starter, one request at a time.
class HookCurl {
public:
    HookCurl(const HookOptions& options, int epollFd, HookAdmission& admission,
             HookAdmission::Starter& starter);
    // Frees the multi handle; AbandonAll must have run.
    ~HookCurl();
    HookCurl(const HookCurl&) = delete;
    HookCurl& operator=(const HookCurl&) = delete;

    // Puts JOB on the wire; its time limit is what is left at now of the one it was accepted
    // with.
    void Start(HookJob job, HookHost& host, HookClock::time_point now);
    // The epoll set reported EVENTS for FD, a descriptor that is not the own writer's.
    void OnReady(int fd, std::uint32_t events, HookClock::time_point now);
    // Runs libcurl's timer when it is due.
    void OnTimer(HookClock::time_point now);
    // Ends the transfers libcurl reports done, keeps their records for later posts and lets the
    // posts waiting for their hosts take the connections they freed.
    void CollectDone(HookClock::time_point now);
    [[nodiscard]] std::optional<HookClock::time_point> NextDeadline() const { return timer_; }
    // After the hook thread has ended: the transfers on the wire end as failed.
    void AbandonAll();

private:
    struct Transfer;
    struct EasyDeleter {
        void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
    };
    struct SlistFree {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };
    using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
    using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

    // What the epoll set holds for one descriptor, indexed by descriptor. Connection sockets
    // are opened and closed through our callbacks (tracked), so their entries stay true; an
    // idle connection stays registered for reading when libcurl stops watching it, and is
    // only removed if it becomes readable while idle, which saves the epoll_ctl calls of
    // every reuse. Other descriptors (the resolver's) are registered and removed as libcurl
    // says, since they may be closed behind our back.
    struct Watch {
        std::uint32_t events = 0;
        bool registered = false;
        bool tracked = false;
        bool wanted = false;  // libcurl watches it now
    };

    const HookOptions& options_;
    const int epollFd_;
    HookAdmission& admission_;
    HookAdmission::Starter& starter_;
    const std::string noProxy_;
    // Header edits shared read-only by every transfer: drop libcurl's default Content-Type,
    // Expect: 100-continue and Accept.
    curl_slist* headers_ = nullptr;
    CURLM* multi_ = nullptr;
    Transfer* active_ = nullptr;  // transfers on the wire, owned through this list
    std::vector<std::unique_ptr<Transfer>> idleTransfers_;
    std::optional<HookClock::time_point> timer_;  // libcurl's own deadline
    // Hosts whose attempts fell inside a libcurl callback: their waiting posts are started once
    // libcurl has returned.
    std::vector<HookHost*> kicked_;
    std::vector<Watch> watches_;

    Watch& watch(curl_socket_t socket);
    EasyPtr newEasy();
    std::unique_ptr<Transfer> takeTransfer();
    SlistPtr signedHeaderList(const HookJob& job) const;
    void startKicked(HookClock::time_point now);

    static int onSocket(CURL*, curl_socket_t socket, int what, void* self, void*);
    static curl_socket_t onOpen(void* record, curlsocktype, curl_sockaddr* address);
    static int onPrereq(void* record, char* primaryIp, char*, int primaryPort, int);
    static size_t onHeader(char* data, size_t size, size_t count, void* record);
    static size_t onBody(char* data, size_t size, size_t count, void* record);
    static int onClose(void* self, curl_socket_t socket);
    static int onTimer(CURLM*, long millis, void* self);
};

}  // namespace callback
