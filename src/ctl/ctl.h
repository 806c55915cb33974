#pragma once

// The command line of switchboardctl, the server's companion command.

#include <span>
#include <string>
#include <string_view>

namespace ctl {

// The help text; PROGRAM is the path as invoked.
std::string UsageText(std::string_view program);

// Runs the command ARGS (ARGS[0] the program path), appending what goes to standard output to
// OUT and to standard error to ERR, and gives the exit status: 0, 1 when check-config found
// something, 2 for a file that cannot be read or a command line that is not understood.
int Run(std::span<const std::string_view> args, std::string& out, std::string& err);

}  // namespace ctl
