#pragma once

// The start-up sequence of the process up to the routes: command line, configuration file, the
// table of settings (its defaults, reads and checks: setup/settingsTable.h) and logger. It ends
// with the settings as one typed value, which the entry point hands to each part it builds;
// nothing reads a setting by its key afterwards.

#include <span>
#include <string_view>

#include "setup/commandLine.h"
#include "setup/serverSettings.h"

namespace setup {

// Writes MESSAGE to standard error as it is.
void WriteStandardError(std::string_view message);

// Writes MESSAGE to standard error as it is and exits with STATUS at once.
[[noreturn]] void StopStartup(std::string_view message, int status);

// Parses the command line ARGS, reads the file it names, registers the defaults, reads the
// settings (ReadSettings), starts the logger with logLevel and logFormat and logs "Setup complete".
// Every failure ends the process here through StopStartup.
ServerSettings Init(std::span<const std::string_view> args);

}  // namespace setup
