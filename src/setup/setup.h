#pragma once

// Start-up steps: the command-line pass and the reading of the configuration file.

#include <optional>
#include <span>
#include <string_view>

#include "config/value.h"
#include "setup/commandLine.h"
#include "setup/settings.h"

namespace setup {

// Reads the configuration file named by CONFIGPATH; an empty CONFIGPATH names no file. A
// failure gives the message for standard error, line feed included, with status 2.
[[nodiscard]] Outcome<config::Table> LoadConfig(std::string_view configPath);

// Parses the command line ARGS, reads the file it names and makes it SETTINGS' file layer.
// Returns the Stop to carry out when start-up must end here.
[[nodiscard]] std::optional<Stop> FlagPass(std::span<const std::string_view> args,
                                           Settings& settings);

}  // namespace setup
