#pragma once

// The settings as one typed value, the form in which start-up hands them to the other parts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace setup {

// Hook POSTs on the wire to one host at once when the file gives no hookConnectionsPerHost.
inline constexpr std::int64_t DefaultHookConnectionsPerHost = 64;

// Pings need a positive period; ten years bound it from above, so that every deadline and
// ticker period built from it fits the clocks.
inline constexpr std::int64_t MaxPingInterval = 315360000;

// The longest grace period of a stop, ten years as for pings, so that its deadline fits the
// clocks.
inline constexpr std::int64_t MaxShutdownGracePeriod = 315360000;

// The layout of the lines on standard output: the text layout, or one JSON object a line.
enum class LogFormat { Text, Json };

// Whether the hook POSTs of one subscriber connection go in parallel, or one at a time.
enum class HookOrder { Any, Subscriber };

// The admin listener's address when the file gives no adminAddress: this host only.
inline constexpr std::string_view DefaultAdminAddress = "127.0.0.1";

// The settings as start-up leaves them, each field named after its key. Made once and only
// read afterwards.
struct ServerSettings {
    std::int64_t port = 0;          // the listen address is ":" and this
    std::int64_t pingInterval = 0;  // seconds, 1 to MaxPingInterval
    std::int64_t logLevel = 0;
    bool managementProtect = false;
    std::vector<std::string> allowedHostnames;
    std::int64_t hookConnectionsPerHost = 0;  // at least 1
    // Read from the file hookSigningKeyFile names; empty: hook POSTs go unsigned.
    std::string hookSigningKey;
    HookOrder hookOrder = HookOrder::Any;
    std::string managementKey;  // read from the file managementKeyFile names; empty: none asked
    // Seconds a stop on SIGTERM or SIGINT may take to close the subscribers cleanly; 0 (the
    // default) leaves both signals their default action.
    std::int64_t shutdownGracePeriod = 0;
    LogFormat logFormat = LogFormat::Text;
    // Several nodes sharing state through Redis; an empty address keeps everything in memory.
    std::string redisAddress;  // host:port, [IPv6]:port
    std::string redisHost;     // redisAddress's parts
    std::int64_t redisPort = 0;
    std::int64_t redisDatabase = 0;
    std::string redisPassword;           // the first line of the file named by redisPasswordFile
    std::string nodeName;                // default: host name, ":" and port
    std::int64_t heartbeatInterval = 0;  // seconds, at least 1
    std::int64_t adminPort = 0;          // 0: no admin listener; else 1 to 65535
    std::string adminAddress;            // an IP literal, the admin listener's address
    // TLS on the listener when both are set: the certificate chain's file (PEM) and the private
    // key, read from the file tlsKeyFile names (PEM). Both empty: plain HTTP.
    std::string tlsCertificateFile;
    std::string tlsKey;
};

}  // namespace setup
