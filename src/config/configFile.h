#pragma once

// Reading one configuration file in the format its extension names.

#include <optional>
#include <string>
#include <string_view>

#include "config/value.h"

namespace config {

// The text after the last "." of the last path element; empty when there is none.
std::string_view ExtensionOf(std::string_view path);

// The format of an accepted extension (exact lower case), or nothing.
std::optional<Format> FormatForExtension(std::string_view extension);

// Reads the file at PATH, used as written, in the format of its extension. The extension is
// checked before the file is touched. Failure messages:
//   Unsupported Config Type "EXT"
//   open PATH: REASON / read PATH: REASON
//   While parsing config: DESCRIPTION
[[nodiscard]] Result<Table> ReadConfigFile(std::string_view path);

// The whole content of the file at PATH, used as written. Failure messages:
//   open PATH: REASON / read PATH: REASON
[[nodiscard]] Result<std::string> ReadWholeFile(std::string_view path);

}  // namespace config
