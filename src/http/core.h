#pragma once

// The engine's tables and settings as the request workers see them (inside http/ only).

#include <optional>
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
    bool jsonLines = false;
    ConnectionLimits limits;
    Router router;
    Chain fallbackChain;
    std::vector<std::string> maskedParams;
    std::vector<std::string> patterns;  // every route's pattern, once each

    // One debug line (prefix, text, line feed; or a JSON object) on fd, in debug mode only.
    void Debug(std::string_view text) const { DebugTo(outFd, text); }
    void DebugTo(int fd, std::string_view text) const;
    // The cleaned path with its token segments shown as ":name": those of the matched route, or,
    // for a path that matches no route, those under the fixed part of any route with a masked
    // parameter (GET /channel/publish/<token> is shown as /channel/publish/:publisherToken).
    // nullopt when nothing is masked.
    std::optional<std::string> MaskTokens(std::string_view cleanedPath, const Route* matched) const;
};

}  // namespace http::detail
