/*
 * Turns the arguments into the configuration path, or into a Stop whose message already holds the
 * usage text. Options are read from left to right, and the first error or help request ends the
 * parsing.
 */
#include "setup/commandLine.h"

#include <stdexcept>

#include "config/text.h"

namespace setup {

// Boost.System finds this by argument-dependent lookup and calls it when value() is asked of an
// Outcome that holds a Stop.
void throw_exception_from_error(const Stop& stop, const boost::source_location&) {
    throw std::runtime_error(stop.message);
}

std::string UsageText(std::string_view program) {
    return "Usage of " + std::string(program) +
           ":\n  -configPath string\n    \tPath to config file (default " +
           config::Quote(DefaultConfigPath) + ")\n";
}

Outcome<std::string> ParseCommandLine(std::span<const std::string_view> args) {
    const std::string_view program = args.empty() ? std::string_view{} : args[0];
    const auto stop = [&](std::string line) {
        return Stop{std::move(line) + "\n" + UsageText(program), 2};
    };
    std::string configPath(DefaultConfigPath);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // "-" and the first argument that is not an option end the options; so does "--",
        // which is dropped.
        if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
            break;
        }
        // One or two dashes mean the same; a third is left in the name and refused below.
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return stop("bad flag syntax: " + std::string(arg));
        }
        std::string_view value;
        bool hasValue = false;
        // Only the first "=" splits, so "-configPath=a=b" gives "a=b", and "-configPath=" gives an
        // empty value instead of taking the next argument.
        if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name == "h" || name == "help") {
            return Stop{UsageText(program), 2};
        }
        if (name != "configPath") {
            return stop("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            if (i + 1 == args.size()) {
                return stop("flag needs an argument: -" + std::string(name));
            }
            // Taken whatever it looks like: "-configPath -h" gives the path "-h".
            value = args[++i];
        }
        // A repeated option overwrites the earlier value.
        configPath = value;
    }
    return Outcome<std::string>(boost::system::in_place_value, std::move(configPath));
}

}  // namespace setup
