#pragma once

// The stop on SIGTERM and SIGINT: the signal pipe, written by the handler, and the stopping
// thread that reads it. It sits beside main, above every folder, since it reaches the engine,
// the subscriber connections, the hook client and the shared-mode node.

#include <cstdint>

namespace http {
class Engine;
}  // namespace http

namespace stop {

// With a grace period (GRACESECONDS above 0), SIGTERM and SIGINT begin a stop on a thread of its
// own: ENGINE refuses new requests, the requests under way finish, every subscriber gets close
// 1001, and the process exits with status 0 once the connections and hook POSTs have ended or
// the period is over. A second signal ends the process at once. Without a grace period both
// signals keep their default action. Called once, before serving.
void PrepareStop(http::Engine& engine, std::int64_t graceSeconds);

}  // namespace stop
