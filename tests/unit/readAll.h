#pragma once

// Reads what a test captured in a file (a memfd the logger writes to), from its start.

#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace testutil {

inline std::string ReadAll(int fd) {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace testutil
