// Start-up: engine mode, then the settings (setup/startup.h), which feed the ping interval, the
// hook client, the routes and the listen address; then serving until the listener fails or,
// with a grace period, until a stop on SIGTERM or SIGINT (stop.h) has closed the subscribers.

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include "admin/adminServer.h"
#include "callback/callbackHandlers.h"
#include "callback/hookClient.h"
#include "cluster/node.h"
#include "controllers/sharedStore.h"
#include "http/engine.h"
#include "http/mode.h"
#include "logger/logger.h"
#include "rendezvous/loops.h"
#include "routes/routes.h"
#include "setup/startup.h"
#include "stop.h"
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
    // The one place of the ping period: the subscriber connections and every deadline
    // (GetPingDeadline) read it from the ticker.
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
        options.tls = tls::MakeContext(settings.tlsCertificateFile, settings.tlsKey, failed);
        if (!options.tls) {
            setup::StopStartup(failed + "\n", 2);
        }
    }
    auto engine = routes::InitRoutes(address, settings, std::move(options));
    stop::PrepareStop(*engine, settings.shutdownGracePeriod);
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
