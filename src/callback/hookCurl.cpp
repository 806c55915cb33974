#include "callback/hookCurl.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "callback/hookAnswer.h"
#include "callback/hookSignature.h"
#include "callback/hookUrl.h"

namespace callback {

namespace {

// Hook hosts on the loopback interface are never sent through a proxy: a proxy cannot reach
// this machine's loopback. Added to whatever no_proxy the environment gives.
constexpr const char* loopbackHosts = "localhost,127.0.0.0/8,::1";

// Transfer records (each with its easy handle) kept for the next posts once their transfer is
// done, at most. Each handle holds libcurl's buffers, so a burst does not leave all of them
// behind.
constexpr std::size_t idleEasyHandles = 128;

std::string noProxyList() {
    const char* env = std::getenv("no_proxy");
    if (env == nullptr || *env == '\0') {
        env = std::getenv("NO_PROXY");
    }
    std::string list = env != nullptr ? env : "";
    if (!list.empty()) {
        list += ',';
    }
    list += loopbackHosts;
    return list;
}

}  // namespace

// A post on the wire and the easy handle carrying it. The record stays with its handle,
// which points back to it (CURLOPT_PRIVATE), and both are kept for later posts.
struct HookCurl::Transfer {
    HookCurl* curl = nullptr;
    EasyPtr easy;
    HookJob job;
    HookHost* host = nullptr;
    SlistPtr signedHeaders;    // the header edits with the post's signature lines
    Transfer* prev = nullptr;  // neighbours in the list of transfers on the wire
    Transfer* next = nullptr;
    bool attempt = false;     // counted in its host's attempts
    bool opened = false;      // libcurl opened a socket for it
    std::size_t interim = 0;  // interim answers read
    std::size_t pieces = 0;   // pieces of answer bodies libcurl handed over
};

HookCurl::HookCurl(const HookOptions& options, int epollFd, HookAdmission& admission,
                   HookAdmission::Starter& starter)
    : options_(options)
    , epollFd_(epollFd)
    , admission_(admission)
    , starter_(starter)
    , noProxy_(noProxyList()) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    headers_ = curl_slist_append(headers_, "Content-Type:");
    headers_ = curl_slist_append(headers_, "Expect:");
    headers_ = curl_slist_append(headers_, "Accept:");
    multi_ = curl_multi_init();
    // Idle connections kept for reuse are bounded; busier hosts still open as many as they need.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(IdleConnectionCache));
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HookCurl::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HookCurl::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

HookCurl::~HookCurl() {
    idleTransfers_.clear();
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
    curl_global_cleanup();
}

HookCurl::EasyPtr HookCurl::newEasy() {
    EasyPtr easy(curl_easy_init());
    if (!easy) {
        return nullptr;
    }
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e, CURLOPT_USERAGENT, HookUserAgent);
    // Offer gzip but leave the answer undecoded: it is discarded unread.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // 301/302/303 turn into a GET without body; 307/308 repeat the POST with its body.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, MaxRedirects);
    curl_easy_setopt(e, CURLOPT_POSTREDIR, 0L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HookCurl::onBody);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HookCurl::onOpen);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &HookCurl::onPrereq);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HookCurl::onHeader);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HookCurl::onClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (!options_.reuseConnections) {
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!options_.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    return easy;
}

// A transfer record with an easy handle set up with the options every post shares: one left
// by an earlier post, or new. Null when memory ran out.
std::unique_ptr<HookCurl::Transfer> HookCurl::takeTransfer() {
    if (!idleTransfers_.empty()) {
        std::unique_ptr<Transfer> t = std::move(idleTransfers_.back());
        idleTransfers_.pop_back();
        return t;
    }
    auto t = std::make_unique<Transfer>();
    t->curl = this;
    t->easy = newEasy();
    if (!t->easy) {
        return nullptr;
    }
    for (const CURLoption record : {CURLOPT_PRIVATE, CURLOPT_OPENSOCKETDATA, CURLOPT_PREREQDATA,
                                    CURLOPT_HEADERDATA, CURLOPT_WRITEDATA}) {
        curl_easy_setopt(t->easy.get(), record, t.get());
    }
    return t;
}

void HookCurl::Start(HookJob job, HookHost& host, HookClock::time_point now) {
    // A signed post follows its redirects through the starter, one request at a time, so that
    // each is signed anew or, past its first host, not at all.
    std::unique_ptr<Transfer> t = takeTransfer();
    SlistPtr signedHeaders = t && job.signing ? signedHeaderList(job) : nullptr;
    if (!t || (job.signing && !signedHeaders)) {
        admission_.Drop(std::move(job));
        return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(job.deadline - now);
    CURL* e = t->easy.get();
    curl_easy_setopt(e, CURLOPT_CURLU, UrlOf(job).handle.get());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, job.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.body->size()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, job.redirectsLeft);
    if (job.get) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    t->signedHeaders = std::move(signedHeaders);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, job.signing ? t->signedHeaders.get() : headers_);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, job.signing ? 0L : 1L);
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
        curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
        admission_.Finish(std::move(job), false);
        return;
    }
    ++host.active;
    ++host.attempts;
    t->attempt = true;
    t->opened = false;
    t->interim = 0;
    t->pieces = 0;
    t->job = std::move(job);
    t->host = &host;
    t->prev = nullptr;
    t->next = active_;
    if (active_ != nullptr) {
        active_->prev = t.get();
    }
    active_ = t.release();
}

// The shared header edits and the signature lines of JOB's next request, signed now over the
// body that request carries. Null when memory ran out.
HookCurl::SlistPtr HookCurl::signedHeaderList(const HookJob& job) const {
    const std::string_view body = job.get ? std::string_view() : std::string_view(*job.body);
    const auto lines = SignatureHeaders(options_.signingKey, UnixSecondsNow(), body);
    SlistPtr list;
    auto add = [&list](const char* line) {
        curl_slist* longer = curl_slist_append(list.get(), line);
        if (longer == nullptr) {
            return false;
        }
        (void)list.release();
        list.reset(longer);
        return true;
    };
    for (const curl_slist* h = headers_; h != nullptr; h = h->next) {
        if (!add(h->data)) {
            return nullptr;
        }
    }
    for (const std::string& line : lines) {
        if (!add(line.c_str())) {
            return nullptr;
        }
    }
    return list;
}

void HookCurl::startKicked(HookClock::time_point now) {
    for (HookHost* host : kicked_) {
        admission_.StartWaiting(*host, now);
    }
    kicked_.clear();
}

void HookCurl::OnReady(int fd, std::uint32_t events, HookClock::time_point now) {
    Watch& w = watch(fd);
    if (!w.wanted) {
        // An idle connection kept in the set became readable: the server closed it or sent
        // something unasked. libcurl finds out when it next tries to reuse it.
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        w.registered = false;
        return;
    }
    int mask = 0;
    if ((events & (EPOLLIN | EPOLLHUP)) != 0) {
        mask |= CURL_CSELECT_IN;
    }
    if ((events & EPOLLOUT) != 0) {
        mask |= CURL_CSELECT_OUT;
    }
    if ((events & EPOLLERR) != 0) {
        mask |= CURL_CSELECT_ERR;
    }
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    startKicked(now);
}

void HookCurl::OnTimer(HookClock::time_point now) {
    if (!timer_ || *timer_ > now) {
        return;
    }
    timer_.reset();
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    startKicked(now);
}

void HookCurl::CollectDone(HookClock::time_point now) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        const CURLcode result = msg->data.result;
        CURL* e = msg->easy_handle;
        curl_multi_remove_handle(multi_, e);
        void* record = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &record);
        std::unique_ptr<Transfer> t(static_cast<Transfer*>(record));
        (t->prev != nullptr ? t->prev->next : active_) = t->next;
        if (t->next != nullptr) {
            t->next->prev = t->prev;
        }
        curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
        HookHost& host = *t->host;
        --host.active;
        if (t->attempt) {
            t->attempt = false;
            HookAdmission::AttemptEnded(host, result == CURLE_OK);
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        if (t->job.signing && result == CURLE_OK && status / 100 == 3) {
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
        }
        if (location != nullptr) {
            FollowRedirect(std::move(t->job), host, static_cast<int>(status), location, admission_,
                           starter_, now);
        } else {
            admission_.Finish(std::move(t->job), result == CURLE_OK, status);
        }
        t->signedHeaders.reset();
        if (idleTransfers_.size() < idleEasyHandles) {
            idleTransfers_.push_back(std::move(t));
        }
        admission_.StartWaiting(host, now);
        admission_.ForgetIfIdle(host);
    }
}

void HookCurl::AbandonAll() {
    while (active_ != nullptr) {
        std::unique_ptr<Transfer> t(active_);
        active_ = t->next;
        curl_multi_remove_handle(multi_, t->easy.get());
        curl_easy_setopt(t->easy.get(), CURLOPT_CURLU, nullptr);
        admission_.Finish(std::move(t->job), false);
    }
}

HookCurl::Watch& HookCurl::watch(curl_socket_t socket) {
    const auto index = static_cast<std::size_t>(socket);
    if (index >= watches_.size()) {
        watches_.resize(std::max<std::size_t>(index + 1, watches_.size() * 2));
    }
    return watches_[index];
}

int HookCurl::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto& s = *static_cast<HookCurl*>(self);
    Watch& w = s.watch(socket);
    if (what == CURL_POLL_REMOVE) {
        w.wanted = false;
        if (w.tracked && w.registered && w.events == EPOLLIN) {
            return 0;
        }
        if (w.registered) {
            // Fails harmlessly when the descriptor was closed first: closing left the set.
            ::epoll_ctl(s.epollFd_, EPOLL_CTL_DEL, socket, nullptr);
            w.registered = false;
        }
        return 0;
    }
    w.wanted = true;
    const std::uint32_t events = ((what & CURL_POLL_IN) != 0 ? std::uint32_t{EPOLLIN} : 0u) |
                                 ((what & CURL_POLL_OUT) != 0 ? std::uint32_t{EPOLLOUT} : 0u);
    if (w.tracked && w.registered && w.events == events) {
        return 0;
    }
    epoll_event ev{};
    ev.data.fd = socket;
    ev.events = events;
    const int first = w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(s.epollFd_, first, socket, &ev) != 0) {
        const int second = first == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        ::epoll_ctl(s.epollFd_, second, socket, &ev);
    }
    w.registered = true;
    w.events = events;
    return 0;
}

curl_socket_t HookCurl::onOpen(void* record, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(record);
    t.opened = true;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        return CURL_SOCKET_BAD;
    }
    t.curl->watch(fd) = Watch{.tracked = true};
    return fd;
}

// Runs before each request of a transfer, on a new or a kept connection. A transfer on a kept
// connection is no attempt; one on a new connection is proven once a redirect shows it was
// answered. A redirect that leads to this machine is followed only to where the hook URL
// itself went: a hook must not make the server post to its own management routes or to
// another local service.
int HookCurl::onPrereq(void* record, char* primaryIp, char*, int primaryPort, int) {
    auto& t = *static_cast<Transfer*>(record);
    long redirects = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    const bool hop = redirects > 0 || t.job.redirectsLeft < MaxRedirects;
    if (t.attempt && (!t.opened || redirects > 0)) {
        t.attempt = false;
        if (t.opened) {
            HookAdmission::AttemptEnded(*t.host, true);
        } else {
            --t.host->attempts;
        }
        t.curl->kicked_.push_back(t.host);
    }
    const std::optional<Endpoint> here = EndpointOf(primaryIp, primaryPort);
    if (!hop) {
        t.job.origin = here;
        return CURL_PREREQFUNC_OK;
    }
    if (!here || (LocalAddress(*here) && here != t.job.origin)) {
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Header lines of every answer, interim ones included: a receiver that sends interim answers
// without end fails its post.
size_t HookCurl::onHeader(char* data, size_t size, size_t count, void* record) {
    auto& t = *static_cast<Transfer*>(record);
    const std::string_view line(data, size * count);
    if (const auto space = line.find(' ');
        line.starts_with("HTTP/") && space != std::string_view::npos && space + 1 < line.size() &&
        line[space + 1] == '1' && ++t.interim > MaxInterimAnswers) {
        return 0;
    }
    return line.size();
}

// Answer bodies are discarded unread. libcurl hands over each chunk of a chunked body as a
// piece of its own (and a long body a piece per read), so a receiver that sends chunks
// without end reaches the bound on pieces and its post fails, as on the own writer.
size_t HookCurl::onBody(char*, size_t size, size_t count, void* record) {
    auto& t = *static_cast<Transfer*>(record);
    if (++t.pieces > MaxAnswerChunks) {
        return 0;
    }
    return size * count;
}

int HookCurl::onClose(void* self, curl_socket_t socket) {
    auto& s = *static_cast<HookCurl*>(self);
    s.watch(socket) = Watch{};  // closing takes it out of the epoll set
    return ::close(socket);
}

int HookCurl::onTimer(CURLM*, long millis, void* self) {
    auto& s = *static_cast<HookCurl*>(self);
    if (millis < 0) {
        s.timer_.reset();
    } else {
        s.timer_ = HookClock::now() + std::chrono::milliseconds(millis);
    }
    return 0;
}

}  // namespace callback
