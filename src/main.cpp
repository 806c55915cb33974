// Start-up: engine mode, then the settings (setup/startup.h), which feed the ping interval, the
// hook client, the routes and the listen address; then serving until the listener fails or,
// with a grace period, until a stop on SIGTERM or SIGINT has closed the subscribers.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "admin/adminServer.h"
#include "callback/callbackHandlers.h"
#include "callback/hookClient.h"
#include "cluster/node.h"
#include "connection/subscriber.h"
#include "controllers/sharedStore.h"
#include "http/engine.h"
#include "http/mode.h"
#include "logger/logger.h"
#include "rendezvous/loops.h"
#include "routes/routes.h"
#include "setup/lifecycle.h"
#include "setup/startup.h"
#include "ticker/ticker.h"
#include "websocket/handshake.h"

namespace {

using logger::Log;

static_assert(setup::DefaultHookConnectionsPerHost ==
                  static_cast<std::int64_t>(callback::DefaultConnectionsPerHost),
              "the hook client's default and the setting's default are one number");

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

// The stop's signals reach the stopping thread through this pipe: the handler only writes it.
int stopPipe[2] = {-1, -1};

void setDisposition(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // One handler at a time: a second signal waits until the first one's handler has given
    // both signals their default action back.
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    action.sa_flags = SA_RESTART;
    sigaction(signo, &action, nullptr);
}

// Async-signal-safe: sigaction and write only. The first signal begins the stop; from then on
// SIGTERM and SIGINT have their default action again, so a second one ends the process at once.
void onStopSignal(int signo) {
    const int saved = errno;
    setDisposition(SIGTERM, SIG_DFL);
    setDisposition(SIGINT, SIG_DFL);
    const auto byte = static_cast<unsigned char>(signo);
    (void)!::write(stopPipe[1], &byte, 1);
    errno = saved;
}

// Polls CONDITION until it holds (true) or DEADLINE passes (false).
template <class Condition>
bool waitUntil(std::chrono::steady_clock::time_point deadline, Condition condition) {
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The stop, on a thread of its own: waits for the signal, then, within the grace period,
// refuses new requests, lets the requests under way finish (publishes and closes hand out
// their texts and signals), sends every subscriber close 1001 and waits for the connections
// to end and the hook POSTs to finish; a node of the shared mode then leaves Redis. Exits with
// status 0 whether or not all of that ended in time.
void stopOnSignal(http::Engine& engine, std::chrono::seconds grace) {
    unsigned char signo = 0;
    while (::read(stopPipe[0], &signo, 1) != 1) {
        if (errno != EINTR) {
            return;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    engine.RefuseNewRequests();
    setup::SetStopping();
    const bool answered = waitUntil(deadline, [&] { return engine.RequestsInFlight() == 0; });
    (void)connection::SendGoingAway();
    callback::HookClient& hooks = callback::HookClient::Instance();
    const bool closed = waitUntil(deadline, [&] {
        return connection::OpenSubscribers() == 0 && hooks.Stats().inFlight == 0;
    });
    // A node of the shared mode takes its heart beat away last, so the other nodes stop
    // counting it and waiting for its reports now rather than when the beat would lapse; it is
    // given a second for that even when the period is over.
    (void)cluster::Leave(
        std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    if (answered && closed) {
        Log.Info("main", "Server stopped");
    } else {
        Log.Infof("main",
                  "Server stopped at the end of its grace period of %d s: %d requests, %d "
                  "subscriber connections and %d hook POSTs left unfinished",
                  static_cast<std::int64_t>(grace.count()), engine.RequestsInFlight(),
                  static_cast<std::int64_t>(connection::OpenSubscribers()),
                  static_cast<std::int64_t>(hooks.Stats().inFlight));
    }
    // The loops are still running: nothing is torn down, the process just ends.
    std::_Exit(0);
}

// With a grace period, SIGTERM and SIGINT begin a stop on a thread of its own; without one
// they keep their default action.
void prepareStop(http::Engine& engine, std::int64_t graceSeconds) {
    if (graceSeconds <= 0) {
        return;
    }
    if (pipe2(stopPipe, O_CLOEXEC) != 0) {
        Log.Fatal("main", "cannot prepare the stop: ", std::strerror(errno));
    }
    connection::KeepOpenSubscribers();
    std::thread(stopOnSignal, std::ref(engine), std::chrono::seconds(graceSeconds)).detach();
    setDisposition(SIGTERM, onStopSignal);
    setDisposition(SIGINT, onStopSignal);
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
        setup::StopStartup(err + "\n", 2);
    }
    ignoreSigpipe();
    returnLargeBlocks();
    raiseOpenFileLimit();
    const std::vector<std::string_view> args(argv, argv + argc);
    const setup::ServerSettings settings = setup::Init(args);
    // GetPingDeadline reads the interval from here; the subscriber connections get it from
    // their route.
    ticker::SetPingInterval(settings.pingInterval);
    callback::HookClient::SetProcessConnectionsPerHost(
        static_cast<std::size_t>(settings.hookConnectionsPerHost));
    callback::HookClient::SetProcessSigningKey(settings.hookSigningKey);
    callback::SetOrderBySubscriber(settings.hookOrder == setup::HookOrder::Subscriber);
    websocket::PrepareAcceptKey();

    // With a Redis address the node shares its channels with the other nodes; it is ready
    // before any route is served.
    if (!settings.redisAddress.empty()) {
        cluster::NodeSettings shared;
        shared.host = settings.redisHost;
        shared.port = static_cast<int>(settings.redisPort);
        shared.database = settings.redisDatabase;
        shared.password = settings.redisPassword;
        shared.name = settings.nodeName;
        shared.heartbeat = std::chrono::seconds(settings.heartbeatInterval);
        if (std::string failed = controllers::StartSharedStore(shared); !failed.empty()) {
            setup::StopStartup(failed + "\n", 1);
        }
    }

    // The listener is bound while the routes are made, so the protection's allowed entries name
    // the port it got; a bind that failed is reported when serving starts.
    std::string address = ":" + std::to_string(settings.port);
    http::EngineOptions options;
    if (!settings.tlsCertificateFile.empty()) {
        std::string failed;
        options.tls = http::MakeTlsContext(settings.tlsCertificateFile, settings.tlsKey, failed);
        if (!options.tls) {
            setup::StopStartup(failed + "\n", 2);
        }
    }
    auto engine = routes::InitRoutes(address, settings, std::move(options));
    prepareStop(*engine, settings.shutdownGracePeriod);
    Log.Infof("main", "Server started on %s", address);
    // The admin listener has its own acceptor and thread; it never runs on an event loop.
    std::unique_ptr<admin::AdminServer> adminServer;
    if (settings.adminPort != 0) {
        std::string adminError;
        adminServer = admin::AdminServer::Listen(
            settings.adminAddress, static_cast<std::uint16_t>(settings.adminPort), adminError);
        if (!adminServer) {
            Log.Fatal("main", adminError);
        }
        adminServer->Start();
        Log.Infof("main", "Admin server started on %s", adminServer->Address());
    }
    // One event loop per CPU, each run by one thread; a connection lives on the loop that
    // accepted it, HTTP and WebSocket alike. A node of the shared mode with three CPUs or more
    // gives the last one to its Redis thread, which otherwise waits for a CPU behind busy loops
    // at every publish and report.
    std::size_t loopCount = static_cast<std::size_t>(workerThreads());
    if (cluster::Enabled() && loopCount >= 3) {
        --loopCount;
        cluster::BindToCpu(loopCount);
    }
    rendezvous::Loops loops(loopCount);
    rendezvous::SetLoops(&loops);
    std::string err = engine->Serve(loops);
    Log.Fatal("main", err);
}
