#pragma once

// Secrets (keys, passwords) read from files that a setting names, so that the configuration
// itself never holds one.

#include <string>
#include <string_view>

#include "setup/commandLine.h"

namespace setup {

// Where systemd's LoadCredential= puts the credentials of a service.
inline constexpr const char* CredentialsDirectoryVariable = "CREDENTIALS_DIRECTORY";

// The file a secret setting names with PATH: an absolute PATH as it is; a relative one under
// CREDENTIALSDIRECTORY when that is not empty, else as it is (relative to the working
// directory, like the configuration file).
std::string SecretPath(std::string_view path, std::string_view credentialsDirectory);

// Reads the secret that the setting KEY names with PATH (resolved by SecretPath against the
// environment's CREDENTIALS_DIRECTORY), whole and once, without its trailing line feeds and
// carriage returns. A file that cannot be read, or that holds nothing else, gives a Stop with
// status 2 whose message starts with KEY. A file that every user of the host may read is
// used, with a warning that names it on standard error.
[[nodiscard]] Outcome<std::string> ReadSecretFile(std::string_view key, std::string_view path);

}  // namespace setup
