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
    std::int64_t adminPort = 0;               // 0: no admin listener; else 1 to 65535
    std::string adminAddress;                 // an IP literal, the admin listener's address
};

}  // namespace setup
