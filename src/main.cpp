// Start-up: engine mode, command line, configuration, ping interval, logger, routes, then
// serving until the listener fails.

#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "callback/hookClient.h"
#include "http/mode.h"
#include "logger/logger.h"
#include "rendezvous/loops.h"
#include "routes/routes.h"
#include "setup/settings.h"
#include "setup/setup.h"
#include "ticker/ticker.h"
#include "websocket/handshake.h"

namespace {

using logger::Log;

[[noreturn]] void stopStartup(std::string_view message, int status) {
    std::size_t done = 0;
    while (done < message.size()) {
        ssize_t n = ::write(2, message.data() + done, message.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    std::_Exit(status);
}

// Command line, settings file, defaults, ping interval and logger.
void Init(int argc, char** argv) {
    std::vector<std::string_view> args(argv, argv + argc);
    setup::Settings& settings = setup::Store();
    if (auto stop = setup::FlagPass(args, settings)) {
        stopStartup(stop->message, stop->status);
    }
    settings.RegisterDefaults();

    // Pings need a positive period; a smaller value is refused rather than guessed at. Ten years
    // bound it from above, so that every deadline and ticker period built from it fits the clocks.
    constexpr std::int64_t maxPingInterval = 315360000;
    std::int64_t interval = setup::GetInt("pingInterval");
    if (interval < 1) {
        stopStartup("pingInterval must be a whole number of seconds of at least 1, got " +
                        std::to_string(interval) + "\n",
                    2);
    }
    if (interval > maxPingInterval) {
        stopStartup("pingInterval must be a whole number of seconds of at most " +
                        std::to_string(maxPingInterval) + ", got " + std::to_string(interval) +
                        "\n",
                    2);
    }
    ticker::SetPingInterval(interval);

    settings.SetDefault("hookConnectionsPerHost",
                        config::Value{config::Integer{
                            static_cast<std::int64_t>(callback::DefaultConnectionsPerHost),
                            config::Format::Builtin}});
    std::int64_t perHost = setup::GetInt("hookConnectionsPerHost");
    if (perHost < 1) {
        stopStartup("hookConnectionsPerHost must be a whole number of at least 1, got " +
                        std::to_string(perHost) + "\n",
                    2);
    }
    callback::HookClient::SetProcessConnectionsPerHost(static_cast<std::size_t>(perHost));
    logger::InitLogger(setup::GetInt("logLevel"));
    Log.Debug("Init", "Setup complete");
}

// A closed peer or a closed standard output must never end the process.
void ignoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
}

// Large blocks (long texts and bodies, messages growing as their bytes arrive) come straight
// from the kernel and go back to it when freed. The allocator would otherwise raise this bound
// after the first such block is freed and serve later ones from per-thread heaps, where the
// blocks a growing message leaves behind stay resident: half as much again for large texts.
void returnLargeBlocks() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

// Every subscriber holds a socket: take all the descriptors the hard limit allows.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// One event loop per CPU this process may run on.
int workerThreads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) {
            return n;
        }
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::string err = http::InitMode(); !err.empty()) {
        stopStartup(err + "\n", 2);
    }
    ignoreSigpipe();
    returnLargeBlocks();
    raiseOpenFileLimit();
    Init(argc, argv);
    websocket::PrepareAcceptKey();

    // The listener is bound while the routes are made, so the protection's allowed entries name
    // the port it got; a bind that failed is reported when serving starts.
    std::string address = ":" + std::to_string(setup::GetInt("port"));
    auto engine = routes::InitRoutes(address);
    Log.Infof("main", "Server started on %s", address);
    // One event loop per CPU, each run by one thread; a connection lives on the loop that
    // accepted it, HTTP and WebSocket alike.
    rendezvous::Loops loops(static_cast<std::size_t>(workerThreads()));
    rendezvous::SetLoops(&loops);
    std::string err = engine->Serve(loops);
    Log.Fatal("main", err);
}
