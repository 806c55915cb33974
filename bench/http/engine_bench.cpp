// Request round trips through an in-process engine over loopback, and the pure path helpers.
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/accessLog.h"
#include "http/context.h"
#include "http/engine.h"
#include "http/headScreen.h"
#include "http/path.h"
#include "http/query.h"

namespace {

namespace net = http::net;

// The handler writes one small constant body, so the round trip below measures the engine and its
// layers rather than work done in a handler.
net::awaitable<void> answer(http::Context& ctx) {
    co_await ctx.JSON(200, R"({"type":"INF","message":"ok"})");
}

void BM_CleanPath(benchmark::State& state) {
    // The path mixes a doubled slash, a dot segment and a trailing slash, so the call is timed on
    // input that needs cleaning.
    for (auto _ : state) {
        benchmark::DoNotOptimize(http::CleanPath("/channel//publish/./abcdef0123456789/"));
    }
}
BENCHMARK(BM_CleanPath);

void BM_QueryValue(benchmark::State& state) {
    for (auto _ : state) {
        // The wanted key stands between a semicolon and an ampersand, and its value holds both a
        // percent escape (%67 is g) and a plus sign.
        benchmark::DoNotOptimize(http::QueryValue("a=1&b=2;search=ta%67+x&c=3", "search"));
    }
}
BENCHMARK(BM_QueryValue);

// A 64 KiB head screened and its names restored, as the request worker does for every head.
// Arg 0: a plain head of "X: a b" lines; 1: those lines mixed with "Connection: a b" lines,
// every second line screened.
void BM_HeadScreen(benchmark::State& state) {
    std::string head = "GET /channel/show HTTP/1.1\r\n";
    std::vector<std::pair<std::string, std::string>> parsed;
    while (head.size() < 64 * 1024 - 32) {
        head += "X: a b\r\n";
        parsed.emplace_back("X", "a b");
        if (state.range(0) == 1) {
            head += "Connection: a b\r\n";
            parsed.emplace_back("~~~~~~~~~~", "a b");
        }
    }
    head += "\r\n";
    std::string data;
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto _ : state) {
        data = head;
        headers = parsed;
        http::HeadScreen screen;
        screen.Screen(data.data(), data.size());
        screen.Restore(headers);
        benchmark::DoNotOptimize(headers.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_HeadScreen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One keep-alive connection; each iteration is one request and its whole answer. Arg: layers
// (0: handler alone, 1: access log and recovery in front, logging to /dev/null).
void BM_KeepAliveRoundTrip(benchmark::State& state) {
    // Both log descriptors point at /dev/null, so log lines still cost their formatting and a
    // write call but no disk time.
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto engine =
        std::make_unique<http::Engine>(http::EngineOptions{http::Mode::Release, devNull, devNull});
    if (state.range(0) == 1) {
        engine->Use(engine->AccessLogLayer());
        engine->Use(engine->RecoveryLayer());
    }
    engine->GET("/channel/show/:publisherToken", {"bench.answer", answer});
    // Port 0 lets the kernel choose, and engine->Port() supplies the result below. Listening
    // before the server thread starts means the connect cannot come too early: the kernel queues
    // it until Serve accepts.
    if (!engine->Listen(":0").empty()) {
        state.SkipWithError("listen failed");
        return;
    }
    rendezvous::Loops loops(1);
    // The thread holds engine and loops by reference, so it has to be joined before either goes
    // out of scope.
    std::thread server([&] { (void)engine->Serve(loops); });

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(engine->Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const std::string request = "GET /channel/show/abcdef HTTP/1.1\r\nHost: bench\r\n\r\n";
    char buf[4096];
    // Zero means the size is not known yet, so the first iteration ends after one read. If that
    // read returned 150 bytes, later iterations go on reading until they have 150.
    std::size_t answerSize = 0;
    for (auto _ : state) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Every answer has the same size (Date is fixed-width); the first read learns it.
        std::size_t got = 0;
        do {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                state.SkipWithError("connection lost");
                break;
            }
            got += static_cast<std::size_t>(n);
        } while (answerSize != 0 && got < answerSize);
        if (answerSize == 0) {
            answerSize = got;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
    // The loop is stopped before the join; the other way round, join would wait for a thread that
    // nobody had told to finish.
    loops.At(0).stop();
    server.join();
    ::close(devNull);
}
BENCHMARK(BM_KeepAliveRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
