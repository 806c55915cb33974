// The stop on SIGTERM and SIGINT with a grace period; see stop.h.

#include "stop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "callback/hookClient.h"
#include "cluster/node.h"
#include "connection/subscriber.h"
#include "http/engine.h"
#include "logger/logger.h"
#include "setup/lifecycle.h"

namespace stop {

namespace {

using logger::Log;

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

}  // namespace

void PrepareStop(http::Engine& engine, std::int64_t graceSeconds) {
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

}  // namespace stop
