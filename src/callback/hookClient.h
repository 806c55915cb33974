#pragma once

// The hook client: fire-and-forget POSTs to hook URLs, its settings and its counters.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace callback {

// Connections to one hook host at once, unless configured otherwise (hookConnectionsPerHost).
inline constexpr std::size_t DefaultConnectionsPerHost = 64;

// New connections to one host still to prove themselves, at most: one is opened only while
// POSTs to the host wait and none is free. It counts until its first complete answer (the
// receiver took and served it); libcurl's until its transfer ends, or at once when it reuses a
// kept connection. The allowance starts at 1, grows by one for each that succeeds up to this
// bound and halves after one that fails or times out, so a receiver with a short listen
// backlog is never sent more connections than it takes.
inline constexpr std::size_t ConnectAttemptsPerHost = 4;

// Bytes each unfinished POST counts toward the byte bounds beside its body and its URL: the
// post record, its place in the waiting queue and its time-limit entry, rounded up.
inline constexpr std::size_t PostOverheadBytes = 256;

// Settings of one hook client; the process-wide one uses the defaults and the configured
// connections per host.
struct HookOptions {
    std::chrono::milliseconds connectTimeout{10'000};
    // Whole life of one POST from its acceptance: waiting for a connection, redirects included.
    std::chrono::milliseconds totalTimeout{60'000};
    // Bytes of the unfinished posts (waiting or on the wire), each its body, URL and
    // PostOverheadBytes, at most (a text fits when the total stays at or under it). A text
    // that does not fit takes the place of the oldest waiting post of the host with the most
    // waiting bytes, unless that is its own host: then it is dropped itself.
    std::size_t maxBytesInFlight = std::size_t{256} << 20;
    // POSTs on the wire to one host (scheme, host and port of the hook URL) at once; more wait
    // for a free one in arrival order, so no more connections are opened to it.
    std::size_t connectionsPerHost = DefaultConnectionsPerHost;
    // Bytes (counted as above) waiting for a connection to one host; a post beyond it is
    // dropped, so one slow host cannot take the whole byte budget.
    std::size_t maxWaitingBytesPerHost = std::size_t{64} << 20;
    // False closes every connection after its transfer (for measurements).
    bool reuseConnections = true;
    // True posts to plain http:// hooks at literal addresses with the client's own keep-alive
    // writer (when no proxy is set in the environment and connections are reused); false
    // leaves every post to libcurl.
    bool ownWriter = true;
    // Certificate file to trust instead of the system store; empty uses the system store.
    std::string caFile;
    // Not empty: every request carries Switchboard-Timestamp and Switchboard-Signature (see
    // hookSignature.h), until a redirect leads to another scheme, host or port.
    std::string signingKey;
};

// Idle hook connections kept open for reuse, at most.
inline constexpr std::size_t IdleConnectionCache = 4096;

// Counters since the client was made. inFlight counts accepted posts not yet finished.
struct HookStats {
    std::uint64_t started = 0;        // accepted and handed to the transfer thread
    std::uint64_t inFlight = 0;       // started and not yet finished
    std::uint64_t bytesInFlight = 0;  // bytes of the posts in flight, counted as the budget does
    std::uint64_t waiting = 0;        // of those in flight: waiting for a free connection
    std::uint64_t finished = 0;       // ended with an answer or a failure
    // Of the finished: ended without a complete answer (refused, reset, timeout, bad answer,
    // TLS failure, too many redirects, a redirect to another scheme).
    std::uint64_t failed = 0;
    std::uint64_t rejected = 0;  // URL empty, unparseable or not http/https: no request made
    // Refused or pushed out at the byte budget, refused at a host's waiting bound or for lack
    // of memory, or ended when its time ran out while it waited for a connection; a post
    // dropped after it started also counts as finished and failed.
    std::uint64_t dropped = 0;
    // Of the started: written by the client's own keep-alive writer rather than libcurl.
    std::uint64_t ownWrites = 0;
    // Of the finished with a complete answer: its final status was 2xx, or another one.
    std::uint64_t answered2xx = 0;
    std::uint64_t answeredOther = 0;
    // Of the failed: those that were not dropped.
    std::uint64_t failedUndropped = 0;
    // Of the dropped: those whose time ran out while they waited (the rest were dropped for
    // want of bytes).
    std::uint64_t droppedWaited = 0;
    // Of those in flight: waiting for an earlier post of the same order key to end.
    std::uint64_t waitingInOrder = 0;
};

// Fire-and-forget HTTP POST client for hook URLs. One thread runs all transfers on one
// libcurl multi handle, driven by socket readiness and libcurl's timer, so connections to a
// hook host are shared by every post to it. Post is safe from any thread and never waits on
// the network; nothing of an answer is kept or reported.
class HookClient {
public:
    // The process-wide client; made on first use and never destroyed.
    static HookClient& Instance();
    // Connections per host of the process-wide client; takes effect only before its first use.
    static void SetProcessConnectionsPerHost(std::size_t connections);
    // The signing key of the process-wide client (empty: none); takes effect only before its
    // first use.
    static void SetProcessSigningKey(std::string key);

    explicit HookClient(HookOptions options = {});
    // Ends transfers still under way and joins the thread. No Post may run concurrently.
    ~HookClient();
    HookClient(const HookClient&) = delete;
    HookClient& operator=(const HookClient&) = delete;

    // POSTs the bytes of body (null counts as empty) to url; the text is dropped when the URL
    // is unusable or a bound is reached. The body is shared, not copied. Posts to one host
    // start in the order of their calls. Posts given the same order key other than 0 go one at
    // a time, in the order of their calls: each waits until the one before it ended (answered,
    // failed or timed out), within its time limit, which runs from this call.
    void Post(std::string url, std::shared_ptr<const std::string> body, std::uint64_t order = 0);

    [[nodiscard]] HookStats Stats() const;

    // Waits until nothing is in flight; false when timeout passed first.
    [[nodiscard]] bool WaitIdle(std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace callback
