/*
 * Interprets the arguments of switchboardctl and carries out the one command they name. Run
 * appends its text to two strings and returns the exit status, leaving the actual writing to its
 * caller. Help is looked for first, then the two commands with their exact argument counts, and
 * whatever is left is a usage error.
 */
#include "ctl/ctl.h"

#include <vector>

#include "ctl/checkConfig.h"
#include "version.h"

namespace ctl {

std::string UsageText(std::string_view program) {
    const std::string name(program);
    return "Usage: " + name +
           " COMMAND\n"
           "\n"
           "Commands:\n"
           "  version              print the version of switchboard\n"
           "  check-config FILE    read FILE as the server reads its configuration at start and\n"
           "                       report on standard error, with the file name and the key,\n"
           "                       keys it does not read, nested tables it ignores and values\n"
           "                       it reads as something else than they say; secret values are\n"
           "                       never shown. Exit status 0 when nothing is found, 1 when\n"
           "                       something is, 2 when FILE cannot be read\n"
           "  help, -h, --help     print this text\n";
}

int Run(std::span<const std::string_view> args, std::string& out, std::string& err) {
    // ARGS may be empty, so the name has a fallback and the copy below skips the first element
    // only when there is one.
    const std::string_view program = args.empty() ? "switchboardctl" : args[0];
    const std::vector<std::string_view> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    auto isHelp = [](std::string_view a) { return a == "help" || a == "-h" || a == "--help"; };
    // A help word counts in any position, so "check-config help" prints the usage and does not
    // read a file of that name.
    for (std::string_view a : rest) {
        if (isHelp(a)) {
            out += UsageText(program);
            return 0;
        }
    }
    if (rest.size() == 1 && rest[0] == "version") {
        out += "switchboard ";
        out += switchboard::Version;
        out += '\n';
        return 0;
    }
    if (rest.size() == 2 && rest[0] == "check-config") {
        const std::string_view path = rest[1];
        auto findings = CheckFile(path);
        if (!findings) {
            // The message is appended as it comes, without the path or a line end.
            err += findings.error().message;
            return 2;
        }
        for (const Finding& f : *findings) {
            err += std::string(path) + ": " + f.key + ": " + f.text + "\n";
        }
        // Findings are a result, not a failure, hence 1 here and 2 above for a file that could not
        // be loaded.
        return findings->empty() ? 0 : 1;
    }
    // Only a command line that matched nothing above gets here. One line names the reason, then
    // the usage text follows on standard error.
    if (rest.empty()) {
        err += "no command given\n";
    } else if (rest[0] == "version" || rest[0] == "check-config") {
        err += "wrong number of arguments for " + std::string(rest[0]) + "\n";
    } else {
        err += "unknown command: " + std::string(rest[0]) + "\n";
    }
    err += UsageText(program);
    return 2;
}

}  // namespace ctl
