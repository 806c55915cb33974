/*
 * Turns a path into a table of settings: the extension picks the format, the whole file is read
 * into memory, and the parser for that format gets the text. The format is settled first, so an
 * unknown extension fails without the file being opened. These failures come back as Failure
 * values holding a message.
 */
#include "config/configFile.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "config/readers.h"
#include "config/text.h"
#include "text/ascii.h"

namespace config {

namespace {

// The system's reason in the usual lower-case form: "no such file or directory".
std::string reason(int error) {
    return text::LowerFirst(std::generic_category().message(error));
}

Failure systemFailure(std::string_view operation, std::string_view path, int error) {
    return Failure{std::string(operation) + " " + std::string(path) + ": " + reason(error)};
}

}  // namespace

Result<std::string> ReadWholeFile(std::string_view path) {
    // An owned copy, since open needs a NUL-terminated string and a view does not promise one.
    const std::string name(path);
    // c_str() would end at an embedded NUL and open a different, shorter path, so such a path is
    // refused as EINVAL.
    if (name.find('\0') != std::string::npos) {
        return systemFailure("open", path, EINVAL);
    }
    int fd = -1;
    do {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return systemFailure("open", path, errno);
    }
    std::string content;
    char buffer[16384];
    // read may return fewer bytes than asked for, so only a return of 0 ends the loop; a call
    // interrupted by a signal is simply repeated.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return systemFailure("read", path, error);
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return Result<std::string>(boost::system::in_place_value, std::move(content));
}

std::string_view ExtensionOf(std::string_view path) {
    // i is one past the character looked at, so substr(i) starts after the dot: "a/b.tar.gz" gives
    // "gz", "app." gives an empty text, and "conf.d/app" stops at the slash with none.
    for (std::size_t i = path.size(); i > 0; --i) {
        const char c = path[i - 1];
        if (c == '/') {
            break;
        }
        if (c == '.') {
            return path.substr(i);
        }
    }
    return {};
}

std::optional<Format> FormatForExtension(std::string_view extension) {
    if (extension == "yaml" || extension == "yml") {
        return Format::Yaml;
    }
    if (extension == "json") {
        return Format::Json;
    }
    if (extension == "toml") {
        return Format::Toml;
    }
    if (extension == "hcl") {
        return Format::Hcl;
    }
    if (extension == "properties" || extension == "props" || extension == "prop") {
        return Format::Properties;
    }
    return std::nullopt;
}

Result<Table> ReadConfigFile(std::string_view path) {
    const std::string_view extension = ExtensionOf(path);
    const auto format = FormatForExtension(extension);
    if (!format) {
        return Failure{"Unsupported Config Type " + Quote(extension)};
    }
    auto content = ReadWholeFile(path);
    if (!content) {
        return content.error();
    }
    Result<Table> table = Failure{};
    switch (*format) {
        case Format::Yaml:
            table = ParseYaml(*content);
            break;
        case Format::Json:
            table = ParseJson(*content);
            break;
        case Format::Toml:
            table = ParseToml(*content);
            break;
        case Format::Hcl:
            table = ParseHcl(*content);
            break;
        default:
            table = ParseProperties(*content);
            break;
    }
    if (!table) {
        return Failure{"While parsing config: " + table.error().message};
    }
    return table;
}

}  // namespace config
