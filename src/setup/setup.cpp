/*
 * Turns the command line into the store's file layer: FlagPass parses the arguments, has
 * LoadConfig read the file they name, and replaces the layer only once both have succeeded.
 */
#include "setup/setup.h"

#include "config/configFile.h"
#include "config/text.h"

namespace setup {

Outcome<config::Table> LoadConfig(std::string_view configPath) {
    if (configPath.empty()) {
        // No search locations exist: the list is always empty.
        return Stop{"Config File " + config::Quote("config") + " Not Found in " +
                        config::Quote("[]") + "\n",
                    2};
    }
    auto table = config::ReadConfigFile(configPath);
    if (!table) {
        // The line feed is added here because StopStartup writes the message exactly as it gets
        // it.
        return Stop{table.error().message + "\n", 2};
    }
    return std::move(*table);
}

std::optional<Stop> FlagPass(std::span<const std::string_view> args, Settings& settings) {
    auto configPath = ParseCommandLine(args);
    if (!configPath) {
        return configPath.error();
    }
    auto table = LoadConfig(*configPath);
    if (!table) {
        return table.error();
    }
    settings.SetFileLayer(*table);
    return std::nullopt;
}

}  // namespace setup
