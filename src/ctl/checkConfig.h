#pragma once

// The checks of switchboardctl check-config: what the server would make of a configuration file.

#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "setup/commandLine.h"

namespace ctl {

// One thing the server would do with the file that its author may not expect.
struct Finding {
    std::string key;  // as written in the file
    std::string text;

    bool operator==(const Finding&) const = default;
};

// Whether the value of KEY is a secret or names one (a password, a key, a token...): such values
// are never shown.
bool IsSecretKey(std::string_view key);

// The findings for TABLE, a file's top-level table, in file order: keys the server does not
// read, nested tables it ignores, values its readers turn into something else, a port outside 0
// to 65535, and last what would stop the start.
std::vector<Finding> CheckTable(const config::Table& table);

// Reads the file at PATH as a start does and checks it: the Stop (status 2) of a file that
// cannot be named, read or parsed, else its findings.
setup::Outcome<std::vector<Finding>> CheckFile(std::string_view path);

}  // namespace ctl
