#include "callback/hookClient.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "callback/hookAdmission.h"
#include "callback/hookCurl.h"
#include "callback/hookUrl.h"
#include "callback/hookWriter.h"
#include "rendezvous/loops.h"

namespace callback {

namespace {

std::atomic<std::size_t> processConnectionsPerHost{DefaultConnectionsPerHost};
// Written by start-up before the process-wide client is made, read when it is made.
std::string& processSigningKey() {
    static std::string key;
    return key;
}

// Whether the environment names a proxy libcurl could apply to an http:// hook. Then libcurl
// posts everything, so its proxy and no_proxy rules hold as they are.
bool proxyInEnvironment() {
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        if (std::getenv(name) != nullptr) {
            return true;
        }
    }
    return false;
}

// The hook thread's epoll set and the eventfd that wakes it, closed after everything that
// uses them is gone.
struct LoopFds {
    LoopFds()
        : epoll(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (epoll < 0 || wake < 0) {
            std::abort();
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev);
    }
    ~LoopFds() {
        ::close(wake);
        ::close(epoll);
    }
    LoopFds(const LoopFds&) = delete;
    LoopFds& operator=(const LoopFds&) = delete;
    const int epoll;
    const int wake;  // Post and the destructor wake the hook thread through it
};

}  // namespace

// The hook thread's loop: one epoll set holds the wake-up descriptor, the own writer's sockets
// and libcurl's; each wake-up serves the sockets that are ready, the posts Post handed over and
// the time limits due. It is the starter of both writers: a post goes to the own writer when
// its URL has an own target, else to libcurl.
struct HookClient::State final : HookAdmission::Starter {
    explicit State(HookOptions o)
        : options(std::move(o))
        , ownWriter(options.ownWriter && options.reuseConnections && !proxyInEnvironment())
        , admission(options, *this)
        , curl(options, fds.epoll, admission, *this)
        , writer(options, fds.epoll, admission, *this) {}

    const HookOptions options;
    const bool ownWriter;
    const LoopFds fds;
    HookAdmission admission;
    HookCurl curl;  // made first: it starts libcurl, whose URL parser the others use
    HookWriter writer;
    // Touched by the hook thread only (and the destructor after it has joined).
    std::unordered_map<std::string, std::shared_ptr<const ParsedUrl>> parsedUrls;
    std::thread thread;

    void Start(HookJob job, HookHost& host, HookClock::time_point now) override {
        if (job.url->own) {
            writer.Start(std::move(job), host, now);
        } else {
            curl.Start(std::move(job), host, now);
        }
    }

    void run();
    int waitMillis(HookClock::time_point now) const;
    std::shared_ptr<const ParsedUrl> parsed(const std::string& text);
};

// The parsed form of a URL Post found usable: parsed again only for a URL not seen lately.
std::shared_ptr<const ParsedUrl> HookClient::State::parsed(const std::string& text) {
    if (auto it = parsedUrls.find(text); it != parsedUrls.end()) {
        return it->second;
    }
    std::shared_ptr<const ParsedUrl> url = ParseHookUrl(text, ownWriter);
    if (url) {
        if (parsedUrls.size() >= RememberedUrls) {
            parsedUrls.clear();  // transfers under way keep theirs
        }
        parsedUrls.emplace(text, url);
    }
    return url;
}

// Milliseconds until the first time limit of libcurl, the own writer or a waiting post, -1 for
// none.
int HookClient::State::waitMillis(HookClock::time_point now) const {
    std::optional<HookClock::time_point> next = curl.NextDeadline();
    for (const auto other : {writer.NextDeadline(), admission.NextDeadline()}) {
        if (other && (!next || *other < *next)) {
            next = other;
        }
    }
    if (!next) {
        return -1;
    }
    if (*next <= now) {
        return 0;
    }
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<decltype(millis)>(millis, 60'000));
}

// Runs on the hook thread: the only user of the writers and of the admission's hook-thread
// side.
void HookClient::State::run() {
    // Made on first use, often by a loop thread bound to one CPU: this thread may use them all.
    rendezvous::UnbindThisThread();
    constexpr int maxEvents = 256;
    epoll_event events[maxEvents];
    std::vector<HookJob> batch;
    for (;;) {
        const int n = ::epoll_wait(fds.epoll, events, maxEvents, waitMillis(HookClock::now()));
        const auto now = HookClock::now();
        bool woken = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == fds.wake) {
                woken = true;
            } else if (HookConnection* c = writer.Connection(fd)) {
                writer.OnReady(*c, events[i].events, now);
            } else {
                curl.OnReady(fd, events[i].events, now);
            }
        }
        if (woken) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(fds.wake, &count, sizeof count);
            if (!admission.TakeHandedOver(batch)) {
                return;
            }
            for (HookJob& job : batch) {
                job.url = parsed(job.text);
                admission.Arrive(std::move(job), now);
            }
            batch.clear();
        }
        curl.OnTimer(now);
        admission.Expire(now);
        writer.Expire(now);
        curl.CollectDone(now);
        admission.AdmitReleased(now);
    }
}

HookClient& HookClient::Instance() {
    // Never destroyed: relay workers may post until the process ends.
    static HookClient* instance = [] {
        HookOptions options;
        options.connectionsPerHost = processConnectionsPerHost.load();
        options.signingKey = processSigningKey();
        return new HookClient(options);
    }();
    return *instance;
}

void HookClient::SetProcessConnectionsPerHost(std::size_t connections) {
    processConnectionsPerHost.store(connections);
}

void HookClient::SetProcessSigningKey(std::string key) {
    processSigningKey() = std::move(key);
}

HookClient::HookClient(HookOptions options) : state_(std::make_unique<State>(std::move(options))) {
    State& s = *state_;
    s.thread = std::thread([&s] { s.run(); });
}

HookClient::~HookClient() {
    State& s = *state_;
    s.admission.Stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(s.fds.wake, &one, sizeof one);
    s.thread.join();

    // The thread is gone: abandon what is still under way, waiting or handed over.
    s.curl.AbandonAll();
    s.writer.AbandonAll();
    s.admission.AbandonAll();
    s.parsedUrls.clear();
}

void HookClient::Post(std::string url, std::shared_ptr<const std::string> body,
                      std::uint64_t order) {
    State& s = *state_;
    if (!UsableHookUrl(url)) {
        s.admission.CountRejected();
        return;
    }
    HookJob job;
    job.text = std::move(url);
    job.body = std::move(body);
    job.signing = !s.options.signingKey.empty();
    job.order = order;
    if (s.admission.Take(std::move(job), HookClock::now()) == HookAdmission::Taken::Wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(s.fds.wake, &one, sizeof one);
    }
}

HookStats HookClient::Stats() const {
    return state_->admission.Stats();
}

bool HookClient::WaitIdle(std::chrono::milliseconds timeout) const {
    return state_->admission.WaitIdle(timeout);
}

}  // namespace callback
