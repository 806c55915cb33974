#pragma once

// The process-wide mode (debug, release, test), read from the environment at start-up.

#include <optional>
#include <string>
#include <string_view>

namespace http {

enum class Mode { Debug, Release, Test };

// Name of the environment variable that selects the mode.
inline constexpr std::string_view ModeVariable = "SWITCHBOARD_MODE";

// Unset or empty → Debug; "debug", "release", "test"; nullopt for any other value.
[[nodiscard]] std::optional<Mode> ParseMode(const char* value);

// Reads the mode variable once; the start-up calls it first. Returns the empty text, or a
// message naming the unknown value (the caller prints it and exits with status 2).
[[nodiscard]] std::string InitMode();

// The process-wide mode: as InitMode read it (Debug if it was never called or failed),
// or as last given to SetMode. Change it only during set-up.
Mode CurrentMode();
void SetMode(Mode mode);

}  // namespace http
