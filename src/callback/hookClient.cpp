#include "callback/hookClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "callback/hookAnswer.h"
#include "callback/hookSignature.h"
#include "callback/postOrder.h"
#include "rendezvous/loops.h"
#include "text/ascii.h"

namespace callback {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* userAgent = "Switchboard-Hook/1.0";
constexpr long maxRedirects = 10;

// Hook hosts on the loopback interface are never sent through a proxy: a proxy cannot reach
// this machine's loopback. Added to whatever no_proxy the environment gives.
constexpr const char* loopbackHosts = "localhost,127.0.0.0/8,::1";

// Transfer records (each with its easy handle) kept for the next posts once their transfer is
// done, at most. Each handle holds libcurl's buffers, so a burst does not leave all of them
// behind.
constexpr std::size_t idleEasyHandles = 128;

std::atomic<std::size_t> processConnectionsPerHost{DefaultConnectionsPerHost};
// Written by start-up before the process-wide client is made, read when it is made.
std::string& processSigningKey() {
    static std::string key;
    return key;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlFree>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Distinct hook URLs remembered, at most, by each posting thread (as usable) and by the hook
// thread (parsed); a full memory starts again empty.
constexpr std::size_t rememberedUrls = 1024;

// What the client's own writer needs of a plain http:// URL to a literal address: where to
// connect and the request head up to the body's length, the same bytes libcurl would write.
struct OwnTarget {
    sockaddr_storage address{};
    socklen_t addressSize = 0;
    // "POST <target> HTTP/1.1\r\nHost: ...\r\n...Accept-Encoding: gzip\r\n": what every post
    // to the URL shares, before its signature lines and Content-Length.
    std::string head;
};

// A usable hook URL, parsed once and shared read-only by every transfer to it, and the key of
// the host it names.
struct ParsedUrl {
    UrlPtr handle;
    std::string host;              // "scheme://host:port", the host in lower case
    std::optional<OwnTarget> own;  // set when the client's own writer posts to it
};

// An address and port a connection went to, IPv4 ones in their IPv6-mapped form.
struct Endpoint {
    std::array<unsigned char, 16> address{};
    int port = 0;
    bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> endpointOf(const char* text, int port) {
    Endpoint e;
    e.port = port;
    in_addr v4{};
    if (inet_pton(AF_INET6, text, e.address.data()) == 1) {
        return e;
    }
    if (inet_pton(AF_INET, text, &v4) != 1) {
        return std::nullopt;
    }
    e.address[10] = 0xff;
    e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, &v4, 4);
    return e;
}

Endpoint endpointOf(const sockaddr_storage& address) {
    Endpoint e;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        e.address[10] = 0xff;
        e.address[11] = 0xff;
        std::memcpy(e.address.data() + 12, &v4.sin_addr, 4);
        e.port = ntohs(v4.sin_port);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(e.address.data(), &v6.sin6_addr, 16);
        e.port = ntohs(v6.sin6_port);
    }
    return e;
}

// Whether a connection to address stays on this machine: loopback, the unspecified address
// (which reaches local listeners) or an address of one of its interfaces, read anew each time
// since interfaces come and go.
bool localAddress(const Endpoint& e) {
    static constexpr std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const unsigned char* a = e.address.data();
    if (std::equal(mapped.begin(), mapped.end(), a)) {
        if (a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0)) {
            return true;
        }
    } else if (std::all_of(a, a + 15, [](unsigned char b) { return b == 0; }) && a[15] <= 1) {
        return true;  // :: and ::1
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return true;  // unknown: treated as local, so no redirect reaches this host unchecked
    }
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr ||
            (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) {
            continue;
        }
        sockaddr_storage address{};
        std::memcpy(&address, i->ifa_addr,
                    i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        found = endpointOf(address).address == e.address;
    }
    ::freeifaddrs(list);
    return found;
}

// One accepted post: its URL, parsed by the hook thread, its body and the end of its time
// limit, which runs from its acceptance.
struct Job {
    std::string text;
    std::shared_ptr<const ParsedUrl> url;
    std::shared_ptr<const std::string> body;
    Clock::time_point deadline;
    // Bytes it counts toward the budget and its host's waiting bound: body, URL and
    // PostOverheadBytes. needsRoom: it was taken beyond the budget, on the promise that a
    // waiting post makes room for it.
    std::size_t cost = 0;
    bool needsRoom = false;
    // Where the request to the hook URL itself went; a redirect may lead back to this machine
    // only there.
    std::optional<Endpoint> origin;
    // A request that follows a redirect answered to the client's own writer: redirects libcurl
    // may still follow, and whether it is a GET without body.
    long redirectsLeft = maxRedirects;
    bool get = false;
    bool retried = false;  // sent again once already after a kept connection failed
    // Each request carries the signature lines: the client has a signing key and no redirect
    // has led to another scheme, host or port yet.
    bool signing = false;
    std::uint64_t order = 0;  // the order key given to Post; 0: none
};

size_t discardAnswer(char*, size_t size, size_t count, void*) {
    return size * count;
}

CurlText urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) {
        return nullptr;
    }
    return CurlText(text);
}

// "scheme://host:port" of a URL, the host in lower case; empty when it has no host.
std::string originOf(CURLU* url) {
    const CurlText scheme = urlPart(url, CURLUPART_SCHEME);
    const CurlText name = urlPart(url, CURLUPART_HOST);
    const CurlText port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !name || !port) {
        return {};
    }
    std::string origin;
    origin.append(scheme.get()).append("://").append(name.get()).append(":").append(port.get());
    return text::ToLower(std::move(origin));
}

// Parses a hook URL strictly: a scheme is required (no guessing from the host name), spaces and
// control bytes are refused, and only http and https are accepted. Null when unusable.
std::shared_ptr<ParsedUrl> parseHookUrl(const std::string& text) {
    if (text.empty()) {
        return nullptr;
    }
    UrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    const CurlText scheme = urlPart(url.get(), CURLUPART_SCHEME);
    if (!scheme) {
        return nullptr;
    }
    const std::string_view s(scheme.get());
    if (s != "http" && s != "https") {
        return nullptr;
    }
    auto parsed = std::make_shared<ParsedUrl>();
    parsed->host = originOf(url.get());
    if (parsed->host.empty()) {
        return nullptr;
    }
    parsed->handle = std::move(url);
    return parsed;
}

// Whether text is a usable hook URL; the URLs this thread found usable before are not parsed
// again.
bool usableHookUrl(const std::string& text) {
    thread_local std::unordered_set<std::string> usable;
    if (usable.contains(text)) {
        return true;
    }
    if (!parseHookUrl(text)) {
        return false;
    }
    if (usable.size() >= rememberedUrls) {
        usable.clear();
    }
    usable.insert(text);
    return true;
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

// The connect address and request head of a URL the client's own writer can post to: http,
// a literal IPv4 or IPv6 address without zone, no user name or password. The head carries
// what libcurl writes for this client's settings, in its order: request line with the path
// and query (the fragment is never sent), Host with the port unless it is 80, User-Agent,
// Accept-Encoding; each post adds its signature lines, if any, and Content-Length.
std::optional<OwnTarget> ownTarget(CURLU* url) {
    const CurlText scheme = urlPart(url, CURLUPART_SCHEME);
    if (!scheme || std::string_view(scheme.get()) != "http" || urlPart(url, CURLUPART_USER) ||
        urlPart(url, CURLUPART_PASSWORD) || urlPart(url, CURLUPART_OPTIONS) ||
        urlPart(url, CURLUPART_ZONEID)) {
        return std::nullopt;
    }
    const CurlText host = urlPart(url, CURLUPART_HOST);
    const CurlText port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const CurlText path = urlPart(url, CURLUPART_PATH, CURLU_URLENCODE);
    if (!host || !port || !path) {
        return std::nullopt;
    }
    const CurlText query = urlPart(url, CURLUPART_QUERY);
    char* end = nullptr;
    const unsigned long portNumber = std::strtoul(port.get(), &end, 10);
    if (*end != '\0' || portNumber == 0 || portNumber > 65535) {
        return std::nullopt;
    }
    OwnTarget t;
    const std::string_view name(host.get());
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&t.address);
        inet_pton(AF_INET, host.get(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(portNumber));
        t.addressSize = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.address);
               name.size() > 2 && name.front() == '[' && name.back() == ']' &&
               inet_pton(AF_INET6, std::string(name.substr(1, name.size() - 2)).c_str(),
                         &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(portNumber));
        t.addressSize = sizeof(sockaddr_in6);
    } else {
        return std::nullopt;  // a name to resolve: libcurl resolves and caches it
    }
    std::string& h = t.head;
    h.append("POST ").append(path.get());
    if (query) {
        h.append("?").append(query.get());
    }
    h.append(" HTTP/1.1\r\nHost: ").append(name);
    if (portNumber != 80) {
        h.append(":").append(port.get());
    }
    h.append("\r\nUser-Agent: ").append(userAgent);
    h.append("\r\nAccept-Encoding: gzip\r\n");
    return t;
}

}  // namespace

struct HookClient::State {
    struct Conn;
    // Posts to one host: how many are on the wire, and the ones waiting for a connection in
    // arrival order; the client's own idle connections to it, the latest kept last.
    struct Host {
        std::string key;
        std::size_t active = 0;
        std::deque<Job> waiting;
        std::size_t waitingBytes = 0;   // costs of the waiting posts
        std::size_t expiryEntries = 0;  // entries of expiryOrder that point here
        std::vector<Conn*> idle;
        // New connections not yet proven (see ConnectAttemptsPerHost) and how many may be.
        std::size_t attempts = 0;
        std::size_t attemptAllowance = 1;
    };
    // A connection of the client's own writer and the post it carries, if any.
    struct Conn {
        enum class Phase { Connecting, Sending, Answering, Idle };
        int fd = -1;
        Host* host = nullptr;
        Phase phase = Phase::Connecting;
        bool reused = false;       // the post went out on a connection kept from before
        bool proven = false;       // a complete answer came back on it: no longer an attempt
        std::uint32_t events = 0;  // what the epoll set watches for it
        std::optional<Job> job;
        std::size_t sent = 0;  // bytes of head, tail and body written
        // The post's own header lines: its signature lines, Content-Length and the blank line.
        std::string tail;
        std::optional<HookAnswer> answer;
        std::multimap<Clock::time_point, Conn*>::iterator timer;
        bool timed = false;
    };
    // A post on the wire and the easy handle carrying it. The record stays with its handle,
    // which points back to it (CURLOPT_PRIVATE), and both are kept for later posts.
    struct Transfer {
        State* state = nullptr;
        EasyPtr easy;
        Job job;
        Host* host = nullptr;
        SlistPtr signedHeaders;    // the header edits with the post's signature lines
        Transfer* prev = nullptr;  // neighbours in the list of transfers on the wire
        Transfer* next = nullptr;
        bool attempt = false;     // counted in its host's attempts
        bool opened = false;      // libcurl opened a socket for it
        std::size_t interim = 0;  // interim answers read
    };

    explicit State(HookOptions o)
        : options(std::move(o))
        , noProxy(noProxyList())
        , ownWriter(options.ownWriter && options.reuseConnections && !proxyInEnvironment()) {}

    const HookOptions options;
    const std::string noProxy;
    // Header edits shared read-only by every transfer: drop libcurl's default Content-Type,
    // Expect: 100-continue and Accept.
    curl_slist* headers = nullptr;
    CURLM* multi = nullptr;
    int epollFd = -1;
    int wakeFd = -1;  // eventfd: Post and the destructor wake the hook thread through it

    // Guards pending, wakeSent, stop and the raising of the counts in Post.
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    std::vector<Job> pending;
    bool wakeSent = false;  // wakeFd was written since the hook thread last took pending
    bool stop = false;

    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> inFlight{0};
    std::atomic<std::uint64_t> bytesInFlight{0};
    std::atomic<std::uint64_t> waitingCount{0};
    std::atomic<std::uint64_t> finished{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> rejected{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> ownWritten{0};
    std::atomic<std::uint64_t> answered2xx{0};
    std::atomic<std::uint64_t> answeredOther{0};
    std::atomic<std::uint64_t> failedUndropped{0};
    std::atomic<std::uint64_t> droppedWaited{0};
    // Waiting bytes of all hosts (written by the hook thread) and the part of them promised to
    // posts taken beyond the budget and not yet admitted: Post takes a text beyond the budget
    // only while unpromised waiting bytes could make room for it.
    std::atomic<std::uint64_t> waitingBytes{0};
    std::atomic<std::uint64_t> promisedBytes{0};
    std::atomic<std::uint64_t> waitingInOrder{0};
    // Bytes of the posts waiting behind an earlier post of their order key; counted in
    // waitingBytes too, since room can be made by dropping them.
    std::size_t orderedBytes = 0;

    // Touched by the hook thread only (and the destructor after it has joined). Elements of an
    // unordered_map keep their address, so Transfer and expiryOrder point into hosts.
    std::unordered_map<std::string, Host> hosts;
    Transfer* active = nullptr;  // transfers on the wire, owned through this list
    std::vector<std::unique_ptr<Transfer>> idleTransfers;
    std::unordered_map<std::string, std::shared_ptr<const ParsedUrl>> parsedUrls;
    // One entry per waiting post, in arrival order: when its time runs out and its host. Every
    // post has the same limit, so the front is always the first to run out; entries of posts
    // that have started since are skipped when their time comes.
    std::deque<std::pair<Clock::time_point, Host*>> expiryOrder;
    std::optional<Clock::time_point> curlTimer;  // libcurl's own deadline
    // Hosts with waiting posts by their waiting bytes, the heaviest last: where room is made.
    std::set<std::pair<std::size_t, Host*>> byWaitingBytes;
    // Hosts whose attempts fell inside a libcurl callback: their waiting posts are started once
    // libcurl has returned.
    std::vector<Host*> kicked;
    // Posts with an order key, one at a time per key; the next post of a key that finish let
    // go, admitted by the hook thread's loop (finish runs inside the host bookkeeping).
    PostOrder<Job> order;
    std::vector<Job> released;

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
        bool wanted = false;   // libcurl watches it now
        Conn* conn = nullptr;  // a connection of the client's own writer
    };
    std::vector<Watch> watches;
    Watch& watch(curl_socket_t socket);

    std::thread thread;

    void run();
    int waitMillis(Clock::time_point now) const;
    void arrive(Job job, Clock::time_point now);
    void admitReleased(Clock::time_point now);
    void expireOrdered(Clock::time_point now);
    void admit(Job job, Clock::time_point now);
    bool makeRoom(const Host* own);
    void setOrderedBytes(std::size_t bytes);
    Job leaveOrder(Job job);
    bool canStart(const Host& host, const Job& job) const;
    void enqueue(Host& host, Job job);
    Job dequeue(Host& host);
    void setWaitingBytes(Host& host, std::size_t bytes);
    void drop(Job job, bool waited = false);
    static void attemptEnded(Host& host, bool succeeded);
    void startKicked(Clock::time_point now);
    std::shared_ptr<const ParsedUrl> parsed(const std::string& text);
    void start(Job job, Host& host, Clock::time_point now);
    void startWaiting(Host& host, Clock::time_point now);
    void expireWaiting(Clock::time_point now);
    void collectDone(Clock::time_point now);
    void forgetIfIdle(Host& host);
    std::unique_ptr<Transfer> takeTransfer();
    EasyPtr newEasy();
    // STATUS is the final answer's status when RESULT is CURLE_OK; DROP tells a post
    // dropped at a bound after it started from one that failed on its own.
    void finish(Job job, CURLcode result, long status = 0, bool drop = false);
    // Ends a post whose time ran out before it went on the wire.
    void waitedOut(Job job);
    // Gives back the place and the body bytes a post reserved.
    void release(std::size_t bytes);

    // The client's own writer for plain http:// hooks to literal addresses.
    const bool ownWriter;
    std::size_t idleConns = 0;  // idle connections of the own writer, all hosts
    std::multimap<Clock::time_point, Conn*> connTimers;  // connect and answer limits
    void startOwn(Job job, Host& host, Clock::time_point now);
    bool openConn(Conn& c, const OwnTarget& target);
    void onConn(Conn& c, std::uint32_t events, Clock::time_point now);
    bool send(Conn& c, Clock::time_point now);
    void receive(Conn& c, Clock::time_point now);
    void answered(Conn& c, Clock::time_point now);
    void failConn(Conn& c, Clock::time_point now);
    void closeConn(Conn& c);
    void setEvents(Conn& c, std::uint32_t events);
    void setTimer(Conn& c, std::optional<Clock::time_point> at);
    void expireConns(Clock::time_point now);
    void follow(Job job, Host& host, int status, const std::string& location,
                Clock::time_point now);
    SlistPtr signedHeaderList(const Job& job) const;
    void writeTail(Conn& c) const;

    static int onSocket(CURL*, curl_socket_t socket, int what, void* state, void*);
    static curl_socket_t onOpen(void* record, curlsocktype, curl_sockaddr* address);
    static int onPrereq(void* record, char* primaryIp, char*, int primaryPort, int);
    static size_t onHeader(char* data, size_t size, size_t count, void* record);
    static int onClose(void* state, curl_socket_t socket);
    static int onTimer(CURLM*, long millis, void* state);
};

EasyPtr HookClient::State::newEasy() {
    EasyPtr easy(curl_easy_init());
    if (!easy) {
        return nullptr;
    }
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &State::onOpen);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &State::onPrereq);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::onHeader);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &State::onClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (!options.reuseConnections) {
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (!options.caFile.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    return easy;
}

// A transfer record with an easy handle set up with the options every post shares: one left
// by an earlier post, or new. Null when memory ran out.
std::unique_ptr<HookClient::State::Transfer> HookClient::State::takeTransfer() {
    if (!idleTransfers.empty()) {
        std::unique_ptr<Transfer> t = std::move(idleTransfers.back());
        idleTransfers.pop_back();
        return t;
    }
    auto t = std::make_unique<Transfer>();
    t->state = this;
    t->easy = newEasy();
    if (!t->easy) {
        return nullptr;
    }
    for (const CURLoption record :
         {CURLOPT_PRIVATE, CURLOPT_OPENSOCKETDATA, CURLOPT_PREREQDATA, CURLOPT_HEADERDATA}) {
        curl_easy_setopt(t->easy.get(), record, t.get());
    }
    return t;
}

// Puts one post on the wire; its time limit is what is left at now of the one it was accepted
// with.
void HookClient::State::start(Job job, Host& host, Clock::time_point now) {
    if (job.url->own) {
        startOwn(std::move(job), host, now);
        return;
    }
    // A signed post follows its redirects here, one request at a time, so that each is signed
    // anew or, past its first host, not at all.
    SlistPtr signedHeaders = job.signing ? signedHeaderList(job) : nullptr;
    std::unique_ptr<Transfer> t = takeTransfer();
    if (!t || (job.signing && !signedHeaders)) {
        drop(std::move(job));
        return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(job.deadline - now);
    CURL* e = t->easy.get();
    curl_easy_setopt(e, CURLOPT_CURLU, job.url->handle.get());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, job.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.body->size()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, job.redirectsLeft);
    if (job.get) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    t->signedHeaders = std::move(signedHeaders);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, job.signing ? t->signedHeaders.get() : headers);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, job.signing ? 0L : 1L);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
        finish(std::move(job), CURLE_FAILED_INIT);
        return;
    }
    ++host.active;
    ++host.attempts;
    t->attempt = true;
    t->opened = false;
    t->interim = 0;
    t->job = std::move(job);
    t->host = &host;
    t->prev = nullptr;
    t->next = active;
    if (active != nullptr) {
        active->prev = t.get();
    }
    active = t.release();
}

// Puts one post on the wire with the client's own writer: on the connection to its host that
// was idle last, else (or when it is sent again) on a new one.
void HookClient::State::startOwn(Job job, Host& host, Clock::time_point now) {
    if (!job.retried) {
        ownWritten.fetch_add(1, std::memory_order_relaxed);
    }
    Conn* c = nullptr;
    if (!host.idle.empty() && !job.retried) {
        c = host.idle.back();
        host.idle.pop_back();
        --idleConns;
        c->reused = true;
    } else {
        auto fresh = std::make_unique<Conn>();
        fresh->host = &host;
        if (!openConn(*fresh, *job.url->own)) {
            finish(std::move(job), CURLE_COULDNT_CONNECT);
            return;
        }
        c = fresh.release();
    }
    ++host.active;
    c->job = std::move(job);
    c->sent = 0;
    c->answer.emplace();
    if (c->phase == Conn::Phase::Connecting) {
        setTimer(*c, std::min(c->job->deadline, now + options.connectTimeout));
        return;
    }
    setTimer(*c, c->job->deadline);
    c->phase = Conn::Phase::Sending;
    send(*c, now);
}

// Opens a non-blocking connection to target and watches it for the end of the connect.
bool HookClient::State::openConn(Conn& c, const OwnTarget& target) {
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
    c.phase = Conn::Phase::Connecting;
    c.reused = false;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return false;
    }
    c.events = EPOLLOUT;
    watch(fd) = Watch{.conn = &c};
    c.proven = false;
    ++c.host->attempts;
    return true;
}

void HookClient::State::setEvents(Conn& c, std::uint32_t events) {
    if (c.events == events) {
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = events;
}

void HookClient::State::setTimer(Conn& c, std::optional<Clock::time_point> at) {
    if (c.timed) {
        if (at && c.timer->first == *at) {
            return;
        }
        connTimers.erase(c.timer);
        c.timed = false;
    }
    if (at) {
        c.timer = connTimers.emplace(*at, &c);
        c.timed = true;
    }
}

void HookClient::State::onConn(Conn& c, std::uint32_t events, Clock::time_point now) {
    switch (c.phase) {
        case Conn::Phase::Connecting: {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0 ||
                (events & (EPOLLERR | EPOLLHUP)) != 0) {
                failConn(c, now);
                return;
            }
            c.phase = Conn::Phase::Sending;
            setTimer(c, c.job->deadline);
            send(c, now);
            return;
        }
        case Conn::Phase::Sending:
            if ((events & EPOLLOUT) != 0 && (!send(c, now) || c.phase != Conn::Phase::Answering)) {
                return;
            }
            if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
                receive(c, now);
            }
            return;
        case Conn::Phase::Answering:
            receive(c, now);
            return;
        case Conn::Phase::Idle: {
            // The server closed a kept connection, or sent something unasked: it is not used
            // again.
            Host& host = *c.host;
            host.idle.erase(std::find(host.idle.begin(), host.idle.end(), &c));
            --idleConns;
            closeConn(c);
            forgetIfIdle(host);
            return;
        }
    }
}

// Writes what is left of the request: head, length line and body in one call where the socket
// takes them. False when the connection failed and is gone.
bool HookClient::State::send(Conn& c, Clock::time_point now) {
    if (c.sent == 0) {
        writeTail(c);  // the timestamp is the time the post is written
    }
    const std::string& head = c.job->url->own->head;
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
            failConn(c, now);
            return false;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    c.phase = Conn::Phase::Answering;
    setEvents(c, EPOLLIN);
    return true;
}

// Reads what the socket holds into the answer, a bounded amount per wake-up so that a
// receiver that keeps the socket full cannot hold the thread from the other sockets and the
// time limits (the epoll set is level-triggered: what is left wakes the thread again). Ends the
// post when the answer is complete or the connection failed.
void HookClient::State::receive(Conn& c, Clock::time_point now) {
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
                    failConn(c, now);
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
        failConn(c, now);
        return;
    }
}

// A complete answer: the post is done, or followed by libcurl after a redirect; the connection
// is kept for the next post to its host when it may carry one.
void HookClient::State::answered(Conn& c, Clock::time_point now) {
    Host& host = *c.host;
    if (!c.proven) {
        c.proven = true;
        attemptEnded(host, true);
    }
    Job job = std::move(*c.job);
    c.job.reset();
    --host.active;
    const int status = c.answer->Status();
    const bool redirect = status / 100 == 3 && !c.answer->Location().empty();
    if (redirect) {
        follow(std::move(job), host, status, c.answer->Location(), now);
    } else {
        finish(std::move(job), CURLE_OK, status);
    }
    if (c.answer->Reusable() && c.phase == Conn::Phase::Answering &&
        idleConns < IdleConnectionCache) {
        c.answer.reset();
        c.phase = Conn::Phase::Idle;
        setTimer(c, std::nullopt);
        host.idle.push_back(&c);
        ++idleConns;
    } else {
        closeConn(c);
    }
    startWaiting(host, now);
    forgetIfIdle(host);
}

// The request after a redirect goes to libcurl, which follows any further ones of an unsigned
// post: 301, 302 and 303 turn the POST into a GET without body, other redirects repeat it with
// its body. The location is resolved against the URL of the request as libcurl resolves it.
// A redirect to another scheme, host or port than the hook URL's ends the post's signing.
void HookClient::State::follow(Job job, Host& host, int status, const std::string& location,
                               Clock::time_point now) {
    if (job.redirectsLeft <= 0) {
        finish(std::move(job), CURLE_TOO_MANY_REDIRECTS);
        return;
    }
    auto next = std::make_shared<ParsedUrl>();
    next->handle.reset(curl_url_dup(job.url->handle.get()));
    if (!next->handle || curl_url_set(next->handle.get(), CURLUPART_URL, location.c_str(),
                                      CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        finish(std::move(job), CURLE_URL_MALFORMAT);
        return;
    }
    next->host = host.key;
    if (!job.origin && job.url->own) {
        job.origin = endpointOf(job.url->own->address);
    }
    if (job.signing && originOf(next->handle.get()) != host.key) {
        job.signing = false;
    }
    job.get = job.get || status == 301 || status == 302 || status == 303;
    job.redirectsLeft -= 1;
    job.url = std::move(next);
    start(std::move(job), host, now);
}

// The connection failed before a complete answer. A post sent on a kept connection that the
// server had closed, with no byte of an answer back, is sent once more on a new connection.
void HookClient::State::failConn(Conn& c, Clock::time_point now) {
    Host& host = *c.host;
    Job job = std::move(*c.job);
    c.job.reset();
    const bool retry = c.reused && !job.retried && !c.answer->Started() &&
                       c.phase != Conn::Phase::Connecting && job.deadline > now;
    if (!c.proven) {
        attemptEnded(host, false);
    }
    closeConn(c);
    --host.active;
    if (retry) {
        job.retried = true;
        startOwn(std::move(job), host, now);
    } else {
        finish(std::move(job), CURLE_RECV_ERROR);
    }
    startWaiting(host, now);
    forgetIfIdle(host);
}

void HookClient::State::closeConn(Conn& c) {
    setTimer(c, std::nullopt);
    watch(c.fd) = Watch{};
    ::close(c.fd);  // closing takes it out of the epoll set
    delete &c;
}

// Posts of the own writer whose connect or whole time ran out fail; their connections close.
void HookClient::State::expireConns(Clock::time_point now) {
    while (!connTimers.empty() && connTimers.begin()->first <= now) {
        Conn& c = *connTimers.begin()->second;
        connTimers.erase(connTimers.begin());
        c.timed = false;
        Host& host = *c.host;
        Job job = std::move(*c.job);
        c.job.reset();
        if (!c.proven) {
            attemptEnded(host, false);
        }
        closeConn(c);
        --host.active;
        finish(std::move(job), CURLE_OPERATION_TIMEDOUT);
        startWaiting(host, now);
        forgetIfIdle(host);
    }
}

// A post taken from Post: on the wire at once while its host may start one and no post waits
// before it; else it waits, unless its host's waiting bound is reached. One taken beyond the
// budget first makes room for itself.
void HookClient::State::admit(Job job, Clock::time_point now) {
    job.url = parsed(job.text);
    if (!job.url) {
        if (job.needsRoom) {
            promisedBytes.fetch_sub(job.cost);
        }
        drop(std::move(job));
        return;
    }
    auto [it, added] = hosts.try_emplace(job.url->host);
    Host& host = it->second;
    if (added) {
        host.key = job.url->host;
    }
    if (job.needsRoom) {
        promisedBytes.fetch_sub(job.cost);
        if (!makeRoom(&host)) {
            drop(std::move(job));
            forgetIfIdle(host);
            return;
        }
    }
    if (host.waiting.empty() && canStart(host, job)) {
        start(std::move(job), host, now);
        forgetIfIdle(host);
        return;
    }
    if (job.cost > options.maxWaitingBytesPerHost - host.waitingBytes) {
        drop(std::move(job));
        forgetIfIdle(host);
        return;
    }
    enqueue(host, std::move(job));
}

// Drops the oldest waiting posts of the host with the most waiting bytes until what is in
// flight fits the budget again; false when that host is own (the new post's), or nothing waits.
// The posts waiting behind an earlier post of their order key count as one more such host
// (their own host may be a dead hook that holds the post before them): its oldest post goes
// when it holds more than any host.
bool HookClient::State::makeRoom(const Host* own) {
    while (bytesInFlight.load() > options.maxBytesInFlight) {
        const std::size_t heaviestBytes =
            byWaitingBytes.empty() ? 0 : byWaitingBytes.rbegin()->first;
        if (orderedBytes > 0 && orderedBytes >= heaviestBytes) {
            std::optional<Job> oldest = order.TakeOldest();
            Job job = leaveOrder(std::move(*oldest));
            job.order = 0;  // never under way: its key's post under way is another one
            drop(std::move(job));
            continue;
        }
        if (byWaitingBytes.empty() || byWaitingBytes.rbegin()->second == own) {
            return false;
        }
        Host& heaviest = *byWaitingBytes.rbegin()->second;
        drop(dequeue(heaviest));
        forgetIfIdle(heaviest);
    }
    return true;
}

void HookClient::State::setOrderedBytes(std::size_t bytes) {
    if (bytes >= orderedBytes) {
        waitingBytes.fetch_add(bytes - orderedBytes);
    } else {
        waitingBytes.fetch_sub(orderedBytes - bytes);
    }
    orderedBytes = bytes;
}

// A post that waited behind its order key and now leaves that wait, to go on or to end.
Job HookClient::State::leaveOrder(Job job) {
    waitingInOrder.fetch_sub(1);
    setOrderedBytes(orderedBytes - job.cost);
    return job;
}

// Whether a post to host may go on the wire now: a connection is free under the host's bound,
// and it finds an idle one of the own writer or may open a new one.
bool HookClient::State::canStart(const Host& host, const Job& job) const {
    if (host.active >= options.connectionsPerHost) {
        return false;
    }
    if (job.url->own && !host.idle.empty()) {
        return true;
    }
    return host.attempts < host.attemptAllowance;
}

void HookClient::State::enqueue(Host& host, Job job) {
    setWaitingBytes(host, host.waitingBytes + job.cost);
    expiryOrder.emplace_back(job.deadline, &host);
    ++host.expiryEntries;
    host.waiting.push_back(std::move(job));
    waitingCount.fetch_add(1);
}

Job HookClient::State::dequeue(Host& host) {
    Job job = std::move(host.waiting.front());
    host.waiting.pop_front();
    setWaitingBytes(host, host.waitingBytes - job.cost);
    waitingCount.fetch_sub(1);
    return job;
}

void HookClient::State::setWaitingBytes(Host& host, std::size_t bytes) {
    if (host.waitingBytes > 0) {
        byWaitingBytes.erase({host.waitingBytes, &host});
    }
    if (bytes > 0) {
        byWaitingBytes.emplace(bytes, &host);
    }
    if (bytes >= host.waitingBytes) {
        waitingBytes.fetch_add(bytes - host.waitingBytes);
    } else {
        waitingBytes.fetch_sub(host.waitingBytes - bytes);
    }
    host.waitingBytes = bytes;
}

// Ends a post that never got, or will not get, an answer for want of bytes or time.
void HookClient::State::drop(Job job, bool waited) {
    dropped.fetch_add(1);
    if (waited) {
        droppedWaited.fetch_add(1);
    }
    finish(std::move(job), CURLE_OPERATION_TIMEDOUT, 0, true);
}

// A new connection proved itself, or failed or ran out of time before it did.
void HookClient::State::attemptEnded(Host& host, bool succeeded) {
    --host.attempts;
    host.attemptAllowance = succeeded ? std::min(host.attemptAllowance + 1, ConnectAttemptsPerHost)
                                      : std::max<std::size_t>(host.attemptAllowance / 2, 1);
}

void HookClient::State::startKicked(Clock::time_point now) {
    for (Host* host : kicked) {
        startWaiting(*host, now);
    }
    kicked.clear();
}

// A post taken from Post: one with an order key waits while an earlier post of its key is
// under way; the others, and one whose key has none under way, are admitted at once.
void HookClient::State::arrive(Job job, Clock::time_point now) {
    if (job.order != 0) {
        if (job.needsRoom) {
            // Room is made before the post may wait behind its key, so what is in flight
            // never stays beyond the budget while it waits.
            job.needsRoom = false;
            promisedBytes.fetch_sub(job.cost);
            const Host* own = nullptr;
            if (const auto url = parsed(job.text)) {
                if (auto it = hosts.find(url->host); it != hosts.end()) {
                    own = &it->second;
                }
            }
            if (!makeRoom(own)) {
                drop(std::move(job));
                return;
            }
        }
        const std::uint64_t key = job.order;
        const Clock::time_point deadline = job.deadline;
        const std::size_t cost = job.cost;
        std::optional<Job> through = order.Arrive(key, std::move(job), deadline);
        if (!through) {
            waitingInOrder.fetch_add(1);
            setOrderedBytes(orderedBytes + cost);
            return;
        }
        job = std::move(*through);
    }
    admit(std::move(job), now);
}

// Admits the posts whose predecessor of the same key has ended; one that ends at once lets the
// next of its key go in the same round.
void HookClient::State::admitReleased(Clock::time_point now) {
    std::vector<Job> next;
    while (!released.empty()) {
        next.swap(released);
        for (Job& job : next) {
            admit(std::move(job), now);
        }
        next.clear();
    }
}

// Posts whose time ran out while they waited for an earlier post of their key end as every
// post that waited out its time does.
void HookClient::State::expireOrdered(Clock::time_point now) {
    std::vector<Job> expired;
    order.Expire(now, expired);
    for (Job& job : expired) {
        job = leaveOrder(std::move(job));
        job.order = 0;  // never under way: its key's post under way is another one
        waitedOut(std::move(job));
    }
}

void HookClient::State::waitedOut(Job job) {
    drop(std::move(job), true);
}

// The shared header edits and the signature lines of JOB's next request, signed now over the
// body that request carries. Null when memory ran out.
SlistPtr HookClient::State::signedHeaderList(const Job& job) const {
    const std::string_view body = job.get ? std::string_view() : std::string_view(*job.body);
    const auto lines = SignatureHeaders(options.signingKey, UnixSecondsNow(), body);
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
    for (const curl_slist* h = headers; h != nullptr; h = h->next) {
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

// The own writer's lines after the shared head: the signature lines, when the post is signed,
// then Content-Length and the blank line that ends the head.
void HookClient::State::writeTail(Conn& c) const {
    const std::string& body = *c.job->body;
    c.tail.clear();
    if (c.job->signing) {
        for (const std::string& line :
             SignatureHeaders(options.signingKey, UnixSecondsNow(), body)) {
            c.tail.append(line).append("\r\n");
        }
    }
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, body.size()).ptr;
    c.tail.append("Content-Length: ")
        .append(digits, static_cast<std::size_t>(end - digits))
        .append("\r\n\r\n");
}

// The parsed form of a URL Post found usable: parsed again only for a URL not seen lately.
std::shared_ptr<const ParsedUrl> HookClient::State::parsed(const std::string& text) {
    if (auto it = parsedUrls.find(text); it != parsedUrls.end()) {
        return it->second;
    }
    auto url = parseHookUrl(text);
    if (url) {
        if (ownWriter) {
            url->own = ownTarget(url->handle.get());
        }
        if (parsedUrls.size() >= rememberedUrls) {
            parsedUrls.clear();  // transfers under way keep theirs
        }
        parsedUrls.emplace(text, url);
    }
    return url;
}

void HookClient::State::startWaiting(Host& host, Clock::time_point now) {
    while (!host.waiting.empty() && canStart(host, host.waiting.front())) {
        start(dequeue(host), host, now);
    }
}

// Posts whose whole time ran out while they waited for a connection are dropped.
void HookClient::State::expireWaiting(Clock::time_point now) {
    while (!expiryOrder.empty() && expiryOrder.front().first <= now) {
        Host& host = *expiryOrder.front().second;
        expiryOrder.pop_front();
        --host.expiryEntries;
        while (!host.waiting.empty() && host.waiting.front().deadline <= now) {
            waitedOut(dequeue(host));
        }
        forgetIfIdle(host);
    }
}

void HookClient::State::forgetIfIdle(Host& host) {
    if (host.active == 0 && host.waiting.empty() && host.expiryEntries == 0 && host.idle.empty()) {
        hosts.erase(host.key);
    }
}

// Ends the transfers libcurl reports done, keeps their records for later posts and lets the
// posts waiting for their hosts take the connections they freed.
void HookClient::State::collectDone(Clock::time_point now) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        const CURLcode result = msg->data.result;
        CURL* e = msg->easy_handle;
        curl_multi_remove_handle(multi, e);
        void* record = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &record);
        std::unique_ptr<Transfer> t(static_cast<Transfer*>(record));
        (t->prev != nullptr ? t->prev->next : active) = t->next;
        if (t->next != nullptr) {
            t->next->prev = t->prev;
        }
        curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
        Host& host = *t->host;
        --host.active;
        if (t->attempt) {
            t->attempt = false;
            attemptEnded(host, result == CURLE_OK);
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        if (t->job.signing && result == CURLE_OK && status / 100 == 3) {
            curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
        }
        if (location != nullptr) {
            follow(std::move(t->job), host, static_cast<int>(status), location, now);
        } else {
            finish(std::move(t->job), result, status);
        }
        t->signedHeaders.reset();
        if (idleTransfers.size() < idleEasyHandles) {
            idleTransfers.push_back(std::move(t));
        }
        startWaiting(host, now);
        forgetIfIdle(host);
    }
}

// Milliseconds until libcurl's timer or the first waiting post's limit, -1 for neither.
int HookClient::State::waitMillis(Clock::time_point now) const {
    std::optional<Clock::time_point> next = curlTimer;
    if (!connTimers.empty() && (!next || connTimers.begin()->first < *next)) {
        next = connTimers.begin()->first;
    }
    if (!expiryOrder.empty() && (!next || expiryOrder.front().first < *next)) {
        next = expiryOrder.front().first;
    }
    if (const auto ordered = order.NextDeadline(); ordered && (!next || *ordered < *next)) {
        next = *ordered;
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

HookClient::State::Watch& HookClient::State::watch(curl_socket_t socket) {
    const auto index = static_cast<std::size_t>(socket);
    if (index >= watches.size()) {
        watches.resize(std::max<std::size_t>(index + 1, watches.size() * 2));
    }
    return watches[index];
}

int HookClient::State::onSocket(CURL*, curl_socket_t socket, int what, void* state, void*) {
    auto& s = *static_cast<State*>(state);
    Watch& w = s.watch(socket);
    if (what == CURL_POLL_REMOVE) {
        w.wanted = false;
        if (w.tracked && w.registered && w.events == EPOLLIN) {
            return 0;
        }
        if (w.registered) {
            // Fails harmlessly when the descriptor was closed first: closing left the set.
            ::epoll_ctl(s.epollFd, EPOLL_CTL_DEL, socket, nullptr);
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
    if (::epoll_ctl(s.epollFd, first, socket, &ev) != 0) {
        const int second = first == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        ::epoll_ctl(s.epollFd, second, socket, &ev);
    }
    w.registered = true;
    w.events = events;
    return 0;
}

curl_socket_t HookClient::State::onOpen(void* record, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(record);
    auto& s = *t.state;
    t.opened = true;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        return CURL_SOCKET_BAD;
    }
    s.watch(fd) = Watch{.tracked = true};
    return fd;
}

// Runs before each request of a transfer, on a new or a kept connection. A transfer on a kept
// connection is no attempt; one on a new connection is proven once a redirect shows it was
// answered. A redirect that leads to this machine is followed only to where the hook URL
// itself went: a hook must not make the server post to its own management routes or to
// another local service.
int HookClient::State::onPrereq(void* record, char* primaryIp, char*, int primaryPort, int) {
    auto& t = *static_cast<Transfer*>(record);
    long redirects = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    const bool hop = redirects > 0 || t.job.redirectsLeft < maxRedirects;
    if (t.attempt && (!t.opened || redirects > 0)) {
        t.attempt = false;
        if (t.opened) {
            attemptEnded(*t.host, true);
        } else {
            --t.host->attempts;
        }
        t.state->kicked.push_back(t.host);
    }
    const std::optional<Endpoint> here = endpointOf(primaryIp, primaryPort);
    if (!hop) {
        t.job.origin = here;
        return CURL_PREREQFUNC_OK;
    }
    if (!here || (localAddress(*here) && here != t.job.origin)) {
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Header lines of every answer, interim ones included: a receiver that sends interim answers
// without end fails its post.
size_t HookClient::State::onHeader(char* data, size_t size, size_t count, void* record) {
    auto& t = *static_cast<Transfer*>(record);
    const std::string_view line(data, size * count);
    if (const auto space = line.find(' ');
        line.starts_with("HTTP/") && space != std::string_view::npos && space + 1 < line.size() &&
        line[space + 1] == '1' && ++t.interim > MaxInterimAnswers) {
        return 0;
    }
    return line.size();
}

int HookClient::State::onClose(void* state, curl_socket_t socket) {
    auto& s = *static_cast<State*>(state);
    s.watch(socket) = Watch{};  // closing takes it out of the epoll set
    return ::close(socket);
}

int HookClient::State::onTimer(CURLM*, long millis, void* state) {
    auto& s = *static_cast<State*>(state);
    if (millis < 0) {
        s.curlTimer.reset();
    } else {
        s.curlTimer = Clock::now() + std::chrono::milliseconds(millis);
    }
    return 0;
}

// Runs on the hook thread: the only user of the multi handle and of the easy handles. Each
// wake-up serves the sockets that are ready, the posts Post handed over and the timers due.
void HookClient::State::run() {
    // Made on first use, often by a loop thread bound to one CPU: this thread may use them all.
    rendezvous::UnbindThisThread();
    constexpr int maxEvents = 256;
    epoll_event events[maxEvents];
    std::vector<Job> batch;
    for (;;) {
        const int n = ::epoll_wait(epollFd, events, maxEvents, waitMillis(Clock::now()));
        const auto now = Clock::now();
        bool woken = false;
        int running = 0;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeFd) {
                woken = true;
                continue;
            }
            Watch& w = watch(fd);
            if (w.conn != nullptr) {
                onConn(*w.conn, events[i].events, now);
                continue;
            }
            if (!w.wanted) {
                // An idle connection kept in the set became readable: the server closed it or
                // sent something unasked. libcurl finds out when it next tries to reuse it.
                ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                w.registered = false;
                continue;
            }
            const std::uint32_t ev = events[i].events;
            int mask = 0;
            if ((ev & (EPOLLIN | EPOLLHUP)) != 0) {
                mask |= CURL_CSELECT_IN;
            }
            if ((ev & EPOLLOUT) != 0) {
                mask |= CURL_CSELECT_OUT;
            }
            if ((ev & EPOLLERR) != 0) {
                mask |= CURL_CSELECT_ERR;
            }
            curl_multi_socket_action(multi, fd, mask, &running);
            startKicked(now);
        }
        if (woken) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(wakeFd, &count, sizeof count);
            {
                std::lock_guard lock(mutex);
                if (stop) {
                    return;
                }
                batch.swap(pending);
                wakeSent = false;
            }
            for (Job& job : batch) {
                arrive(std::move(job), now);
            }
            batch.clear();
        }
        if (curlTimer && *curlTimer <= now) {
            curlTimer.reset();
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            startKicked(now);
        }
        expireWaiting(now);
        expireOrdered(now);
        expireConns(now);
        collectDone(now);
        admitReleased(now);
    }
}

// Frees one post that is no longer in the multi handle and counts it.
void HookClient::State::finish(Job job, CURLcode result, long status, bool drop) {
    if (job.order != 0) {
        if (std::optional<Job> next = order.Done(job.order)) {
            released.push_back(leaveOrder(std::move(*next)));
        }
    }
    const std::size_t bytes = job.cost;
    job = Job{};
    if (result != CURLE_OK) {
        if (!drop) {
            failedUndropped.fetch_add(1);
        }
        failed.fetch_add(1);
    } else if (status >= 200 && status < 300) {
        answered2xx.fetch_add(1);
    } else {
        answeredOther.fetch_add(1);
    }
    finished.fetch_add(1);
    release(bytes);
}

void HookClient::State::release(std::size_t bytes) {
    // Only Post raises the counts, under the mutex; lowering them needs it only to wake
    // WaitIdle, whose check runs under it.
    bytesInFlight.fetch_sub(bytes);
    if (inFlight.fetch_sub(1) == 1) {
        std::lock_guard lock(mutex);
        idle.notify_all();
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
    curl_global_init(CURL_GLOBAL_DEFAULT);
    s.headers = curl_slist_append(s.headers, "Content-Type:");
    s.headers = curl_slist_append(s.headers, "Expect:");
    s.headers = curl_slist_append(s.headers, "Accept:");
    s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.epollFd < 0 || s.wakeFd < 0) {
        std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = s.wakeFd;
    ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.wakeFd, &ev);
    s.multi = curl_multi_init();
    // Idle connections kept for reuse are bounded; busier hosts still open as many as they need.
    curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(IdleConnectionCache));
    curl_multi_setopt(s.multi, CURLMOPT_SOCKETFUNCTION, &State::onSocket);
    curl_multi_setopt(s.multi, CURLMOPT_SOCKETDATA, &s);
    curl_multi_setopt(s.multi, CURLMOPT_TIMERFUNCTION, &State::onTimer);
    curl_multi_setopt(s.multi, CURLMOPT_TIMERDATA, &s);
    s.thread = std::thread([&s] { s.run(); });
}

HookClient::~HookClient() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stop = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(s.wakeFd, &one, sizeof one);
    s.thread.join();

    // The thread is gone: abandon what is still under way, waiting or handed over.
    while (s.active != nullptr) {
        std::unique_ptr<State::Transfer> t(s.active);
        s.active = t->next;
        curl_multi_remove_handle(s.multi, t->easy.get());
        curl_easy_setopt(t->easy.get(), CURLOPT_CURLU, nullptr);
        s.finish(std::move(t->job), CURLE_ABORTED_BY_CALLBACK);
    }
    while (!s.connTimers.empty()) {
        State::Conn& c = *s.connTimers.begin()->second;
        s.finish(std::move(*c.job), CURLE_ABORTED_BY_CALLBACK);
        s.closeConn(c);
    }
    for (auto& [key, host] : s.hosts) {
        for (State::Conn* c : host.idle) {
            s.closeConn(*c);
        }
        for (Job& job : host.waiting) {
            s.finish(std::move(job), CURLE_ABORTED_BY_CALLBACK);
        }
    }
    s.hosts.clear();
    s.byWaitingBytes.clear();
    s.expiryOrder.clear();
    for (Job& job : s.pending) {
        s.finish(std::move(job), CURLE_ABORTED_BY_CALLBACK);
    }
    s.pending.clear();
    // What finish let go above, and the posts still waiting for their turn.
    std::vector<Job> ordered = std::move(s.released);
    s.order.Clear(ordered);
    for (Job& job : ordered) {
        job.order = 0;
        s.finish(std::move(job), CURLE_ABORTED_BY_CALLBACK);
    }
    s.idleTransfers.clear();
    s.parsedUrls.clear();
    curl_multi_cleanup(s.multi);
    ::close(s.wakeFd);
    ::close(s.epollFd);
    curl_slist_free_all(s.headers);
    curl_global_cleanup();
}

void HookClient::Post(std::string url, std::shared_ptr<const std::string> body,
                      std::uint64_t order) {
    State& s = *state_;
    if (!usableHookUrl(url)) {
        s.rejected.fetch_add(1);
        return;
    }
    Job job;
    job.text = std::move(url);
    job.body = body ? std::move(body) : std::make_shared<const std::string>();
    job.deadline = Clock::now() + s.options.totalTimeout;
    job.cost = job.body->size() + job.text.size() + PostOverheadBytes;
    const std::size_t budget = s.options.maxBytesInFlight;
    job.signing = !s.options.signingKey.empty();
    job.order = order;
    bool wake = false;
    {
        std::lock_guard lock(s.mutex);
        // Beyond the budget a text is taken only while waiting bytes not yet promised to
        // another could make room for it: memory stays within the budget once the hook thread
        // has made the room.
        if (job.cost > budget - std::min<std::uint64_t>(s.bytesInFlight.load(), budget)) {
            const std::uint64_t promised = s.promisedBytes.load();
            if (job.cost > budget || promised + job.cost > s.waitingBytes.load()) {
                s.dropped.fetch_add(1);
                return;
            }
            s.promisedBytes.fetch_add(job.cost);
            job.needsRoom = true;
        }
        s.inFlight.fetch_add(1);
        s.bytesInFlight.fetch_add(job.cost);
        s.started.fetch_add(1);
        s.pending.push_back(std::move(job));
        wake = !s.wakeSent;
        s.wakeSent = true;
    }
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t put = ::write(s.wakeFd, &one, sizeof one);
    }
}

HookStats HookClient::Stats() const {
    const State& s = *state_;
    return HookStats{s.started.load(),       s.inFlight.load(),      s.bytesInFlight.load(),
                     s.waitingCount.load(),  s.finished.load(),      s.failed.load(),
                     s.rejected.load(),      s.dropped.load(),       s.ownWritten.load(),
                     s.answered2xx.load(),   s.answeredOther.load(), s.failedUndropped.load(),
                     s.droppedWaited.load(), s.waitingInOrder.load()};
}

bool HookClient::WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, timeout, [this] { return state_->inFlight.load() == 0; });
}

}  // namespace callback
