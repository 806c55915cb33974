// POSTs per second through the hook client to a loopback server that answers 200 on
// keep-alive. Each iteration posts a batch and waits until all of it has finished. The counter
// hook_us_per_post is the hook thread's time on a CPU per POST, which moves less than the rate
// when other work shares the machine.

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "callback/hookClient.h"

namespace {

// Single-threaded epoll server: reads requests (head and Content-Length body) and answers
// each with an empty 200, keeping the connection open.
class KeepAliveServer {
public:
    KeepAliveServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 4096) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::abort();
        }
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/hook";
        epoll_ = ::epoll_create1(0);
        add(listener_);
        thread_ = std::thread([this] { run(); });
    }
    ~KeepAliveServer() {
        stop_ = true;
        thread_.join();
        for (auto& [fd, buf] : conns_) {
            ::close(fd);
        }
        ::close(epoll_);
        ::close(listener_);
    }
    const std::string& Url() const { return url_; }
    std::uint64_t Requests() const { return requests_.load(); }

private:
    void add(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }

    void run() {
        static constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        epoll_event events[256];
        char chunk[65536];
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, events, 256, 20);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_) {
                    for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                        conns_[c];
                        add(c);
                    }
                    continue;
                }
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    conns_.erase(fd);
                    ::close(fd);
                    continue;
                }
                std::string& buf = conns_[fd];
                buf.append(chunk, static_cast<std::size_t>(got));
                std::string out;
                for (;;) {
                    const auto end = buf.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        break;
                    }
                    std::size_t body = 0;
                    const auto cl = buf.find("Content-Length: ");
                    if (cl != std::string::npos && cl < end) {
                        body = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
                    }
                    if (buf.size() < end + 4 + body) {
                        break;
                    }
                    buf.erase(0, end + 4 + body);
                    out += answer;
                    requests_.fetch_add(1);
                }
                // Answers are tiny; a loopback socket buffer takes them whole.
                if (!out.empty()) {
                    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                }
            }
        }
    }

    int listener_ = -1;
    int epoll_ = -1;
    std::string url_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> requests_{0};
    std::unordered_map<int, std::string> conns_;  // server thread only
    std::thread thread_;
};

std::set<long> threadIds() {
    std::set<long> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.insert(std::strtol(entry->d_name, nullptr, 10));
            }
        }
        ::closedir(dir);
    }
    return ids;
}

// Nanoseconds thread tid of this process has run on a CPU; 0 when unknown.
double cpuNanos(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double nanos = 0;
    in >> nanos;
    return nanos;
}

// Args: texts posted per batch, whether connections are reused, whether the client's own
// writer may post (else libcurl posts everything; without reuse libcurl always does), whether
// every POST is signed, and over how many order keys the batch is spread (0: none, every POST
// may go at once; K: at most K at once, one per key, as K subscribers under hookOrder
// subscriber).
void BM_HookPost(benchmark::State& state) {
    const auto batch = static_cast<int>(state.range(0));
    KeepAliveServer server;
    callback::HookOptions options;
    options.reuseConnections = state.range(1) != 0;
    options.ownWriter = state.range(2) != 0;
    if (state.range(3) != 0) {
        options.signingKey = "a signing key of 32 bytes, here.";
    }
    const auto keys = static_cast<std::uint64_t>(state.range(4));
    const std::set<long> before = threadIds();
    callback::HookClient client(options);
    long hookThread = 0;  // the one thread the client started
    for (const long id : threadIds()) {
        if (!before.contains(id)) {
            hookThread = id;
        }
    }
    const double startNanos = cpuNanos(hookThread);
    const auto body = std::make_shared<const std::string>(64, 'x');
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            client.Post(server.Url(), body,
                        keys == 0 ? 0 : 1 + static_cast<std::uint64_t>(i) % keys);
        }
        if (!client.WaitIdle(std::chrono::seconds(60))) {
            state.SkipWithError("transfers did not finish");
            break;
        }
    }
    const auto stats = client.Stats();
    const auto requests = static_cast<double>(server.Requests());
    state.SetItemsProcessed(static_cast<std::int64_t>(requests));
    state.counters["failed"] = static_cast<double>(stats.failed);
    if (requests > 0) {
        state.counters["hook_us_per_post"] = (cpuNanos(hookThread) - startNanos) / 1e3 / requests;
    }
}

BENCHMARK(BM_HookPost)
    ->ArgsProduct({{1, 100, 1000}, {1, 0}, {1, 0}, {0}, {0}})
    ->ArgsProduct({{1000}, {1}, {1, 0}, {1}, {0, 100}})
    ->Args({1000, 1, 1, 0, 100})
    ->ArgNames({"batch", "reuse", "own", "signed", "keys"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
