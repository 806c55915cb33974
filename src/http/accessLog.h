#pragma once

// The access log: the line of one answered request and the client address it shows.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Latency as the access log shows it: "0s", "850ns", "123.456µs", "1.5ms", "1.000123s",
// "1m15s", "1h0m5s" (above a minute cut down to whole seconds).
std::string FormatLatency(std::chrono::nanoseconds latency);

struct AccessLogEntry {
    std::chrono::system_clock::time_point end;
    std::chrono::nanoseconds latency{};
    int status = 200;
    std::string clientIp;
    std::string method;
    std::string path;  // masked path, "?" and the raw query when there is one
    std::vector<std::string> errors;
};

// One access-log line, line feed and error lines included.
std::string FormatAccessLine(const AccessLogEntry& entry, bool colour);
// The same as one JSON object and a line feed: "log" ("access"), "time" (the end time after RFC
// 3339), "status", "latency" (as the line shows it), "latency_ns", "client_ip", "method", "path"
// and "errors" (a list of texts).
std::string FormatAccessJson(const AccessLogEntry& entry);
// One debug line of the engine as a JSON object and a line feed: "log" ("debug"), "time" and
// "message".
std::string FormatDebugJson(std::chrono::system_clock::time_point time, std::string_view message);

// First X-Forwarded-For entry, else X-Real-Ip, else the peer's address; blanks trimmed.
std::string ClientIp(std::string_view forwardedFor, std::string_view realIp,
                     std::string_view remoteIp);

}  // namespace http
