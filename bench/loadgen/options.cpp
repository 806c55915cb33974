#include "options.h"

#include <charconv>
#include <functional>
#include <map>
#include <string_view>

namespace loadgen {
namespace {

// Succeeds only if the entire text is a number that fits T: "12x" converts to 12 but leaves end
// before the x, so it is rejected. In that case out has already been changed, which is harmless
// here because the setters write to a local Options.
template <typename T>
bool parseNumber(std::string_view s, T& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size() && !s.empty();
}

// "P1,P2,...": ports 1 to 65535, no empty element.
bool parsePorts(std::string_view s, std::vector<std::uint16_t>& out) {
    std::vector<std::uint16_t> ports;
    for (;;) {
        auto comma = s.find(',');
        std::uint16_t port = 0;
        if (!parseNumber(s.substr(0, comma), port) || port == 0) {
            return false;
        }
        ports.push_back(port);
        if (comma == std::string_view::npos) {
            break;
        }
        s.remove_prefix(comma + 1);
    }
    out = std::move(ports);
    return true;
}

bool parseMode(std::string_view s, Mode& out) {
    static const std::map<std::string_view, Mode> modes{{"fanout", Mode::Fanout},
                                                        {"idle", Mode::Idle},
                                                        {"handshakes", Mode::Handshakes},
                                                        {"hooks", Mode::Hooks}};
    auto it = modes.find(s);
    if (it == modes.end()) {
        return false;
    }
    out = it->second;
    return true;
}

std::string check(const Options& o) {
    if (o.subscribers < 0 || o.channels < 1 || o.publishers < 1 || o.texts < 0 || o.size < 0 ||
        o.rate < 0 || o.threads < 1 || o.connectParallel < 1 || o.parallel < 1 ||
        o.handshakes < 0 || o.depth < 1 || o.sourceAddrs < 0 || o.sourceAddrs > 253 ||
        o.timeout <= 0 || o.drain <= 0 || o.hold < 0 || o.settle < 0 || o.slowChannels < 0 ||
        o.failingChannels < 0 || o.slowMs < 0 || o.failingIntervalMs <= 0 || o.deadChannels < 0 ||
        o.hookThreads < 1 || (o.sizeMax >= 0 && o.sizeMax < o.size)) {
        return "a value is out of range";
    }
    if (o.subscribers % o.channels != 0) {
        return "--subscribers must be a multiple of --channels";
    }
    if ((o.slowChannels > 0 || o.failingChannels > 0 || o.deadChannels > 0) &&
        (o.mode != Mode::Hooks ||
         o.slowChannels + o.failingChannels + o.deadChannels >= o.channels)) {
        return "--slow-channels, --failing-channels and --dead-channels need --mode hooks and "
               "leave a channel";
    }
    if ((o.burst || o.sizeMax >= 0 || o.metricsPort != 0) && o.mode != Mode::Hooks) {
        return "--burst, --size-max and --metrics-port need --mode hooks";
    }
    if (!o.publishPorts.empty() && o.mode != Mode::Fanout) {
        return "--publish-ports needs --mode fanout";
    }
    if (o.mode == Mode::Hooks && o.target == Target::Nchan) {
        return "--mode hooks needs --target switchboard or bun";
    }
    return {};
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error) {
    Options o;
    bool portGiven = false;
    using Setter = std::function<bool(std::string_view)>;
    auto num = [](auto& field) {
        return Setter([&field](std::string_view v) { return parseNumber(v, field); });
    };
    const std::map<std::string_view, Setter> setters{
        {"--mode", [&o](std::string_view v) { return parseMode(v, o.mode); }},
        {"--target",
         [&o](std::string_view v) {
             auto t = ParseTarget(v);
             if (t) {
                 o.target = *t;
             }
             return t.has_value();
         }},
        {"--host",
         [&o](std::string_view v) {
             o.host = std::string(v);
             return !v.empty();
         }},
        {"--port",
         [&o, &portGiven](std::string_view v) {
             portGiven = true;
             return parseNumber(v, o.port);
         }},
        {"--subscribe-ports", [&o](std::string_view v) { return parsePorts(v, o.subscribePorts); }},
        {"--publish-ports", [&o](std::string_view v) { return parsePorts(v, o.publishPorts); }},
        {"--subscribers", num(o.subscribers)},
        {"--channels", num(o.channels)},
        {"--publishers", num(o.publishers)},
        {"--texts", num(o.texts)},
        {"--size", num(o.size)},
        {"--rate", num(o.rate)},
        {"--threads", num(o.threads)},
        {"--connect-parallel", num(o.connectParallel)},
        {"--parallel", num(o.parallel)},
        {"--handshakes", num(o.handshakes)},
        {"--depth", num(o.depth)},
        {"--slow-channels", num(o.slowChannels)},
        {"--slow-ms", num(o.slowMs)},
        {"--failing-channels", num(o.failingChannels)},
        {"--failing-interval-ms", num(o.failingIntervalMs)},
        {"--dead-channels", num(o.deadChannels)},
        {"--burst",
         [&o](std::string_view v) {
             o.burst = v == "1";
             return v == "0" || v == "1";
         }},
        {"--size-max", num(o.sizeMax)},
        {"--hook-threads", num(o.hookThreads)},
        {"--metrics-port", num(o.metricsPort)},
        {"--source-addrs", num(o.sourceAddrs)},
        {"--timeout", num(o.timeout)},
        {"--drain", num(o.drain)},
        {"--hold", num(o.hold)},
        {"--settle", num(o.settle)},
        {"--server-pid", num(o.serverPid)},
    };
    for (std::size_t i = 0; i < args.size(); i += 2) {
        auto it = setters.find(args[i]);
        if (it == setters.end()) {
            error = "unknown option " + args[i];
            return false;
        }
        if (i + 1 == args.size()) {
            error = "missing value for " + args[i];
            return false;
        }
        if (!it->second(args[i + 1])) {
            error = "bad value for " + args[i] + ": " + args[i + 1];
            return false;
        }
    }
    error = check(o);
    if (error.empty() && portGiven && !o.subscribePorts.empty() && !o.publishPorts.empty()) {
        error = "--port is not used when --subscribe-ports and --publish-ports are both given";
    }
    if (!error.empty()) {
        return false;
    }
    if (o.subscribePorts.empty()) {
        o.subscribePorts = {o.port};
    }
    if (o.publishPorts.empty()) {
        o.publishPorts = {o.port};
    }
    out = std::move(o);
    return true;
}

std::string Usage() {
    return "usage: loadgen --mode fanout|idle|handshakes|hooks [--host 127.0.0.1] [--port 8844]\n"
           "  [--target switchboard|nchan|bun]  (hooks: not nchan)\n"
           "  fanout:     --subscribers N --channels C --publishers P --texts M --size S\n"
           "              [--rate R] [--drain S] [--publish-ports P1,P2,...]\n"
           "  idle:       --subscribers N [--channels C] [--server-pid PID] [--settle S]"
           " [--hold S]\n"
           "  handshakes: --parallel K --handshakes H\n"
           "  hooks:      --subscribers N --texts M (per subscriber) [--depth D] [--size S]\n"
           "              [--channels C] [--slow-channels K] [--slow-ms MS]"
           " [--failing-channels F] [--failing-interval-ms MS]\n"
           "              [--dead-channels D] [--burst 0|1] [--size-max S2] [--hook-threads H]\n"
           "              [--metrics-port ADMIN_PORT]\n"
           "  all:        [--threads T] [--connect-parallel K] [--source-addrs 200]"
           " [--timeout S]\n"
           "              [--subscribe-ports P1,P2,...]  (subscribers round-robin; channels"
           " prepared on P1)\n";
}

}  // namespace loadgen
