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

// Registers the default of every setting the server reads; a key without a default is one the
// server does not read (switchboardctl check-config relies on that).
void RegisterSettingDefaults(Settings& store);

// Reads every setting of STORE (its defaults registered) with its reader, and the management
// key from the file managementKeyFile names. A pingInterval, hookConnectionsPerHost,
// shutdownGracePeriod or adminPort out of its range, a logFormat other than "text", "json" and
// empty (the text layout), an adminAddress that is no IP address while adminPort is set, or a
// key file that cannot be read or holds no usable key, gives the Stop that names it, with
// status 2; its message begins with the key.
[[nodiscard]] Outcome<ServerSettings> ReadSettings(const Settings& store);

// Writes MESSAGE to standard error as it is.
void WriteStandardError(std::string_view message);

// Writes MESSAGE to standard error as it is and exits with STATUS at once.
[[noreturn]] void StopStartup(std::string_view message, int status);

// Parses the command line ARGS, reads the file it names, registers the defaults, reads the
// settings, starts the logger with logLevel and logFormat and logs "Setup complete". Every failure
// ends the process here through StopStartup.
ServerSettings Init(std::span<const std::string_view> args);

}  // namespace setup
