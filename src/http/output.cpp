/*
 * Low-level text output: complete writes to a descriptor, local time stamps, and padding by
 * characters instead of bytes.
 */
#include "http/output.h"

#include <cerrno>
#include <ctime>

#include <unistd.h>

namespace http {
namespace {

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" (0xC3 0xA9)
        // is one character.
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
            ++n;
        }
    }
    return n;
}

}  // namespace

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // write may take only part of the text; the loop goes on with the rest.
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report it
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string FormatLocalTime(std::chrono::system_clock::time_point when, const char* format) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    // strftime returns 0 when the result does not fit in buf, which yields an empty string.
    std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

void AppendPadded(std::string& out, std::string_view text, std::size_t width, bool right) {
    std::size_t n = characters(text);
    std::size_t fill = n < width ? width - n : 0;
    if (right) {
        out.append(fill, ' ');
    }
    out += text;
    if (!right) {
        out.append(fill, ' ');
    }
}

}  // namespace http
