/*
 * Resolves the path of a secret, reads the file and trims its end, giving the text or a Stop that
 * names the setting. Permissions are looked at last, once the secret is known to be usable.
 */
#include "setup/secretFile.h"

#include <cstdlib>

#include <sys/stat.h>

#include "config/configFile.h"
#include "setup/startup.h"

namespace setup {

std::string SecretPath(std::string_view path, std::string_view credentialsDirectory) {
    if (path.starts_with('/') || credentialsDirectory.empty()) {
        return std::string(path);
    }
    std::string full(credentialsDirectory);
    // Both "/run/c" and "/run/c/" with "key" give "/run/c/key".
    if (!full.ends_with('/')) {
        full += '/';
    }
    full += path;
    return full;
}

Outcome<std::string> ReadSecretFile(std::string_view key, std::string_view path) {
    const char* credentials = std::getenv(CredentialsDirectoryVariable);
    const std::string file = SecretPath(path, credentials != nullptr ? credentials : "");
    const std::string prefix = std::string(key) + ": ";
    auto content = config::ReadWholeFile(file);
    if (!content) {
        return Stop{prefix + content.error().message + "\n", 2};
    }
    std::string secret = std::move(*content);
    // Spaces and inner line breaks stay, so a PEM text of several lines keeps its form.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) {
        secret.pop_back();
    }
    if (secret.empty()) {
        return Stop{prefix + file + " is empty\n", 2};
    }
    struct stat status {};
    // Mode 0644 warns, 0640 does not; a failing stat only drops the warning.
    if (::stat(file.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0) {
        WriteStandardError(prefix + "warning: every user of this host can read " + file +
                           "; make it readable by the server's user alone (chmod 600)\n");
    }
    return Outcome<std::string>(boost::system::in_place_value, std::move(secret));
}

}  // namespace setup
