#include "callback/hookClient.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

namespace callback {

namespace {

constexpr const char* userAgent = "Switchboard-Hook/1.0";
constexpr long maxRedirects = 10;

// Hook hosts on the loopback interface are never sent through a proxy: a proxy cannot reach
// this machine's loopback. Added to whatever no_proxy the environment gives.
constexpr const char* loopbackHosts = "localhost,127.0.0.0/8,::1";

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// One POST: the easy handle, the parsed URL it reads and the body its POSTFIELDS point into.
// Built on the posting thread, then owned by the transfer thread until it ends.
struct Transfer {
    std::shared_ptr<const std::string> body;
    UrlPtr url;
    EasyPtr easy;  // declared last so it goes first: it reads url and body
};

size_t discardAnswer(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Parses a hook URL strictly: a scheme is required (no guessing from the host name), spaces and
// control bytes are refused, and only http and https are accepted. Null when unusable.
UrlPtr parseHookUrl(const std::string& text) {
    if (text.empty()) {
        return nullptr;
    }
    UrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
        return nullptr;
    }
    const std::string_view s(scheme);
    const bool web = s == "http" || s == "https";
    curl_free(scheme);
    if (!web) {
        return nullptr;
    }
    return url;
}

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

struct HookClient::State {
    explicit State(HookOptions o) : options(std::move(o)), noProxy(noProxyList()) {}

    const HookOptions options;
    const std::string noProxy;
    // Header edits shared read-only by every transfer: drop libcurl's default Content-Type,
    // Expect: 100-continue and Accept.
    curl_slist* headers = nullptr;
    CURLM* multi = nullptr;

    // Guards pending, stop and the in-flight check of Post.
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::vector<std::unique_ptr<Transfer>> pending;
    bool stop = false;

    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> inFlight{0};
    std::atomic<std::uint64_t> bytesInFlight{0};
    std::atomic<std::uint64_t> finished{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> dropped{0};

    // Transfers in the multi handle; touched by the hook thread only (and the destructor
    // after it has joined).
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;

    std::thread thread;

    std::unique_ptr<Transfer> makeTransfer(UrlPtr url, std::shared_ptr<const std::string> body);
    void run();
    void finish(std::unique_ptr<Transfer> t, CURLcode result);
    // Gives back the place and the body bytes a post reserved.
    void release(std::size_t bytes);
};

std::unique_ptr<Transfer> HookClient::State::makeTransfer(UrlPtr url,
                                                          std::shared_ptr<const std::string> body) {
    EasyPtr easy(curl_easy_init());
    if (!easy) {
        return nullptr;
    }
    auto t = std::make_unique<Transfer>();
    t->url = std::move(url);
    t->body = std::move(body);
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_CURLU, t->url.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body->size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent);
    // Offer gzip but leave the answer undecoded: it is discarded unread.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // 301/302/303 turn into a GET without body; 307/308 repeat the POST with its body.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, maxRedirects);
    curl_easy_setopt(e, CURLOPT_POSTREDIR, 0L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discardAnswer);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    if (!options.reuseConnections) {
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!options.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    t->easy = std::move(easy);
    return t;
}

// Runs on the hook thread: the only user of the multi handle and of the easy handles in it.
void HookClient::State::run() {
    std::vector<std::unique_ptr<Transfer>> batch;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stop) {
                return;
            }
            batch.swap(pending);
        }
        for (auto& t : batch) {
            CURL* easy = t->easy.get();
            if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                finish(std::move(t), CURLE_FAILED_INIT);
                continue;
            }
            active.emplace(easy, std::move(t));
        }
        batch.clear();

        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                const CURLcode result = msg->data.result;
                auto node = active.extract(msg->easy_handle);
                curl_multi_remove_handle(multi, node.key());
                finish(std::move(node.mapped()), result);
            }
        }
        // Returns early on socket activity, libcurl's own timers or curl_multi_wakeup.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

// Frees one transfer that is no longer in the multi handle and counts it.
void HookClient::State::finish(std::unique_ptr<Transfer> t, CURLcode result) {
    const std::size_t bytes = t->body->size();
    t.reset();
    if (result != CURLE_OK) {
        failed.fetch_add(1);
    }
    finished.fetch_add(1);
    release(bytes);
}

void HookClient::State::release(std::size_t bytes) {
    std::lock_guard lock(mutex);
    bytesInFlight.fetch_sub(bytes);
    if (inFlight.fetch_sub(1) == 1) {
        idle.notify_all();
    }
}

HookClient& HookClient::Instance() {
    // Never destroyed: relay workers may post until the process ends.
    static HookClient* instance = new HookClient();
    return *instance;
}

HookClient::HookClient(HookOptions options) : state_(std::make_unique<State>(std::move(options))) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    state_->headers = curl_slist_append(state_->headers, "Content-Type:");
    state_->headers = curl_slist_append(state_->headers, "Expect:");
    state_->headers = curl_slist_append(state_->headers, "Accept:");
    state_->multi = curl_multi_init();
    // Idle connections kept for reuse are bounded; busier hosts still open as many as they need.
    curl_multi_setopt(state_->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(IdleConnectionCache));
    state_->thread = std::thread([s = state_.get()] { s->run(); });
}

HookClient::~HookClient() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    curl_multi_wakeup(state_->multi);
    state_->thread.join();

    // The thread is gone: abandon what is still under way or queued.
    for (auto& [easy, t] : state_->active) {
        curl_multi_remove_handle(state_->multi, easy);
        state_->finish(std::move(t), CURLE_ABORTED_BY_CALLBACK);
    }
    state_->active.clear();
    for (auto& t : state_->pending) {
        state_->finish(std::move(t), CURLE_ABORTED_BY_CALLBACK);
    }
    state_->pending.clear();
    curl_multi_cleanup(state_->multi);
    curl_slist_free_all(state_->headers);
    curl_global_cleanup();
}

void HookClient::Post(std::string url, std::shared_ptr<const std::string> body) {
    State& s = *state_;
    UrlPtr parsed = parseHookUrl(url);
    if (!parsed) {
        s.rejected.fetch_add(1);
        return;
    }
    if (!body) {
        body = std::make_shared<const std::string>();
    }
    const std::size_t bytes = body->size();
    {
        // Reserve a place and the body's bytes first so a full client does no work for a text
        // it drops.
        std::lock_guard lock(s.mutex);
        if (s.inFlight.load() >= s.options.maxInFlight ||
            bytes > s.options.maxBytesInFlight - s.bytesInFlight.load()) {
            s.dropped.fetch_add(1);
            return;
        }
        s.inFlight.fetch_add(1);
        s.bytesInFlight.fetch_add(bytes);
    }
    auto transfer = s.makeTransfer(std::move(parsed), std::move(body));
    if (!transfer) {
        s.dropped.fetch_add(1);
        s.release(bytes);
        return;
    }
    {
        std::lock_guard lock(s.mutex);
        s.pending.push_back(std::move(transfer));
        s.started.fetch_add(1);
    }
    curl_multi_wakeup(s.multi);
}

HookStats HookClient::Stats() const {
    const State& s = *state_;
    return HookStats{s.started.load(), s.inFlight.load(), s.bytesInFlight.load(), s.finished.load(),
                     s.failed.load(),  s.rejected.load(), s.dropped.load()};
}

bool HookClient::WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, timeout, [this] { return state_->inFlight.load() == 0; });
}

}  // namespace callback
