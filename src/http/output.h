#pragma once

// The engine's own output: line tags, whole writes to a descriptor, local time, padding.

#include <chrono>
#include <string>
#include <string_view>

namespace http {

// The tag of access-log lines and the prefix of debug lines.
inline constexpr std::string_view AccessLogTag = "[SWITCHBOARD] ";
inline constexpr std::string_view DebugPrefix = "[SWITCHBOARD-debug] ";

// Writes the whole text with as few write(2) calls as the kernel allows (one for a line).
void WriteAll(int fd, std::string_view text);

// Local time with a strftime format, e.g. "%Y/%m/%d - %H:%M:%S".
std::string FormatLocalTime(std::chrono::system_clock::time_point when, const char* format);

// Appends text aligned to a minimum width counted in UTF-8 characters: right-aligned (blanks
// first) when right is true, else left-aligned.
void AppendPadded(std::string& out, std::string_view text, std::size_t width, bool right);

}  // namespace http
