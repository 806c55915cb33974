#pragma once

// The command line: its one option, the usage text, and the Stop that ends start-up.

#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace setup {

inline constexpr std::string_view DefaultConfigPath = "config.yml";

// Start-up ends here: MESSAGE goes to standard error as it is (line feeds included), then the
// process exits with STATUS.
struct Stop {
    std::string message;
    int status = 2;
};

[[noreturn]] void throw_exception_from_error(const Stop& stop,
                                             const boost::source_location& location);

template <class T>
using Outcome = boost::system::result<T, Stop>;

// The three lines that describe the one option; PROGRAM is the path as invoked.
std::string UsageText(std::string_view program);

// Parses ARGS (ARGS[0] the program path) and gives the value of configPath: the default when
// the option is absent, empty when it was given empty. Help, an undefined option, a missing
// value or a malformed option give a Stop with status 2. An empty ARGS reads as no options.
[[nodiscard]] Outcome<std::string> ParseCommandLine(std::span<const std::string_view> args);

}  // namespace setup
