#pragma once

// The start-up sequence of the process up to the routes: command line, configuration file,
// defaults, checks and logger. It ends with the settings as one typed value, which the entry
// point hands to each part it builds; nothing reads a setting by its key afterwards.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "setup/commandLine.h"
#include "setup/settings.h"

namespace setup {

// Hook POSTs on the wire to one host at once when the file gives no hookConnectionsPerHost.
inline constexpr std::int64_t DefaultHookConnectionsPerHost = 64;

// Pings need a positive period; ten years bound it from above, so that every deadline and
// ticker period built from it fits the clocks.
inline constexpr std::int64_t MaxPingInterval = 315360000;

// The settings as start-up leaves them, each field named after its key. Made once and only
// read afterwards.
struct ServerSettings {
    std::int64_t port = 0;          // the listen address is ":" and this
    std::int64_t pingInterval = 0;  // seconds, 1 to MaxPingInterval
    std::int64_t logLevel = 0;
    bool managementProtect = false;
    std::vector<std::string> allowedHostnames;
    std::int64_t hookConnectionsPerHost = 0;  // at least 1
};

// Reads every setting of STORE (its defaults registered) with its reader. A pingInterval or
// hookConnectionsPerHost out of its range gives the Stop that names it, with status 2.
[[nodiscard]] Outcome<ServerSettings> ReadSettings(const Settings& store);

// Writes MESSAGE to standard error as it is and exits with STATUS at once.
[[noreturn]] void StopStartup(std::string_view message, int status);

// Parses the command line ARGS, reads the file it names, registers the defaults, reads the
// settings, starts the logger with logLevel and logs "Setup complete". Every failure ends the
// process here through StopStartup.
ServerSettings Init(std::span<const std::string_view> args);

}  // namespace setup
