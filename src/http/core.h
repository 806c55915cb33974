#pragma once

// The engine's tables and settings as the request workers see them (inside http/ only).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/engine.h"
#include "http/handler.h"
#include "http/mode.h"
#include "http/router.h"

namespace http::detail {

// The requests each loop is serving, and whether new ones are still taken. A request counts
// itself before it reads the flag and the stop sets the flag before it sums the counts, both in
// one total order: a request the stop does not count is one that sees the flag and is refused.
class Admission {
public:
    // Made once by Serve, before any request; each loop's count on a cache line of its own.
    void Prepare(std::size_t loops);
    // Counts a request on loop LOOP; false (and not counted) once new requests are refused.
    bool Admit(std::size_t loop) const;
    void Done(std::size_t loop) const;
    void Refuse() const { refusing_.store(true); }
    std::int64_t InFlight() const;

private:
    struct alignas(64) Count {
        std::atomic<std::int64_t> n{0};
    };
    std::unique_ptr<Count[]> counts_;
    // Read from other threads (the stop) while Serve may still be making the counts.
    std::atomic<std::size_t> loops_{0};
    mutable std::atomic<bool> refusing_{false};
};

// The engine's tables and settings. Written only during set-up; request workers only read it,
// apart from the admission's counters.
struct Core {
    Mode mode = Mode::Debug;
    int outFd = 1;
    int errFd = 2;
    bool jsonLines = false;
    ConnectionLimits limits;
    tls::Context tls;  // null: plain connections
    Router router;
    Chain fallbackChain;
    Chain refusalChain;  // for requests that come after the engine stopped taking new ones
    Admission admission;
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
