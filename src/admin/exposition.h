#pragma once

// The operators' view of the process: its gauges and counters at one moment, and their text in
// the Prometheus text exposition format (version 0.0.4).

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/counters.h"

namespace admin {

// The content type of RenderMetrics's text.
inline constexpr std::string_view MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Snapshot {
    std::uint64_t channels = 0;
    std::uint64_t subscribers = 0;
    metrics::Totals events{};
    // Hook POSTs by how they ended, and those not ended yet.
    std::uint64_t hook2xx = 0;
    std::uint64_t hookOtherStatus = 0;
    std::uint64_t hookFailed = 0;
    std::uint64_t hookDropped = 0;        // for want of bytes
    std::uint64_t hookDroppedWaited = 0;  // their time ran out while they waited
    std::uint64_t hookInFlight = 0;
    // The shared mode's link to Redis and what waits on the other nodes; `channels` is then
    // the count in Redis (-1 until it was read), not this process's registry.
    bool shared = false;
    bool redisLinked = false;
    std::uint64_t waitingForNodes = 0;
    std::uint64_t heldChannels = 0;
    // -1 when it cannot be told.
    std::int64_t sharedChannels = -1;
    std::int64_t openFds = -1;
    std::int64_t maxFds = -1;
};

// Reads every part's numbers now. Takes the channel registry's lock for a moment; never touches
// an event loop.
Snapshot TakeSnapshot();

std::string RenderMetrics(const Snapshot& snapshot);

}  // namespace admin
