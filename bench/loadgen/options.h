#pragma once

// Command line of the load generator.

#include <cstdint>
#include <string>
#include <vector>

#include "target.h"

namespace loadgen {

enum class Mode { Fanout, Idle, Handshakes, Hooks };

struct Options {
    Mode mode = Mode::Fanout;
    Target target = Target::Switchboard;  // which server: only how channels are named differs
    std::string host = "127.0.0.1";
    std::uint16_t port = 8844;  // default of both lists below
    // The k-th subscriber of each channel connects to subscribePorts[k % size], publisher p to
    // publishPorts[p % size]; the channels are prepared and their listeners counted on
    // subscribePorts[0]. After ParseOptions neither is empty: a list not given is {port}.
    std::vector<std::uint16_t> subscribePorts;
    std::vector<std::uint16_t> publishPorts;
    int subscribers = 100;
    int channels = 1;
    int publishers = 1;
    std::int64_t texts = 1000;  // fanout: publishes in all; hooks: texts per subscriber
    std::int64_t size = 64;     // bytes per text
    std::int64_t sizeMax = -1;  // hooks: texts spread over [size, sizeMax]; -1 is size alone
    double rate = 0;            // fanout: publishes per second in all; 0 is unpaced
    int threads = 4;            // subscriber threads, one io_context each
    int connectParallel = 256;  // handshakes in flight while subscribers connect
    int parallel = 32;          // handshakes mode: connections in flight
    std::int64_t handshakes = 20000;
    int depth = 2;                  // hooks: texts in flight per subscriber
    int slowChannels = 0;           // hooks: channels 0.. whose hook answers after slowMs
    double slowMs = 100;            // hooks: delay of the slow hook's answers, milliseconds
    int failingChannels = 0;        // hooks: the next channels, whose hook URL refuses connections
    double failingIntervalMs = 20;  // hooks: a subscriber of those sends one text this often
    int deadChannels = 0;           // hooks: the next channels, whose hook reads and never answers
    bool burst = false;             // hooks: every subscriber sends all its texts at once
    int hookThreads = 1;            // hooks: threads of loadgen's hook servers
    std::uint16_t metricsPort = 0;  // hooks: the server's admin port, polled for its hook gauge
    int sourceAddrs = 200;          // client sockets bind to 127.0.0.(2 + i % sourceAddrs); 0: none
    double timeout = 120;           // bound on every phase, seconds
    double drain = 5;               // bound on a phase without progress, seconds
    double hold = 0;                // idle: seconds to hold the subscribers after measuring
    double settle = 1;              // idle: seconds between the last listener and the measurement
    int serverPid = 0;              // idle: process whose VmRSS is measured
};

// Fills `out` from argv-style arguments (without the program name). False with `error` set
// on an unknown option, a missing or malformed value, or values that do not fit together.
bool ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

std::string Usage();

}  // namespace loadgen
