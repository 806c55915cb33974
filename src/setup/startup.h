#pragma once

// The start-up sequence of the process up to the routes: command line, configuration file,
// defaults, checks and logger. It ends with the settings as one typed value, which the entry
// point hands to each part it builds; nothing reads a setting by its key afterwards.

#include <span>
#include <string_view>

#include "setup/commandLine.h"
#include "setup/serverSettings.h"
#include "setup/settings.h"

namespace setup {

// Reads every setting of STORE (its defaults registered) with its reader. A pingInterval,
// hookConnectionsPerHost or adminPort out of its range, or an adminAddress that is no IP address
// while adminPort is set, gives the Stop that names it, with status 2.
[[nodiscard]] Outcome<ServerSettings> ReadSettings(const Settings& store);

// Writes MESSAGE to standard error as it is and exits with STATUS at once.
[[noreturn]] void StopStartup(std::string_view message, int status);

// Parses the command line ARGS, reads the file it names, registers the defaults, reads the
// settings, starts the logger with logLevel and logs "Setup complete". Every failure ends the
// process here through StopStartup.
ServerSettings Init(std::span<const std::string_view> args);

}  // namespace setup
