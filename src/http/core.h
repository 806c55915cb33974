#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/engine.h"
#include "http/handler.h"
#include "http/mode.h"
#include "http/router.h"

namespace http::detail {

// The engine's tables and settings. Written only during set-up; request workers only read it.
struct Core {
    Mode mode = Mode::Debug;
    int outFd = 1;
    int errFd = 2;
    ConnectionLimits limits;
    Router router;
    Chain fallbackChain;
    std::vector<std::string> maskedParams;

    // One debug line (prefix, text, line feed) on fd, in debug mode only.
    void Debug(std::string_view text) const { DebugTo(outFd, text); }
    void DebugTo(int fd, std::string_view text) const;
    bool HasMaskedParam(std::string_view pattern) const;
};

}  // namespace http::detail
