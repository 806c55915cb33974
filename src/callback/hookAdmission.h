#pragma once

// Admission of hook POSTs and the bounds they are held to, with no socket in it: the hand-over
// from Post to the hook thread, the byte budget and the fairness drop that makes room in it,
// each host's connection bound, waiting queue and waiting bound, the allowance of new
// connections still to prove themselves, the order keys, the time limits of waiting posts and
// the counters. What puts a post on the wire is a Starter: the hook client's own writer or
// libcurl.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "callback/hookClient.h"
#include "callback/postOrder.h"

namespace callback {

using HookClock = std::chrono::steady_clock;

// Redirects one post follows, at most.
inline constexpr long MaxRedirects = 10;

// What admission needs of a parsed hook URL; the hook client's parsed form extends it.
struct HookUrl {
    std::string host;  // "scheme://host:port", the host in lower case: the key of its host
    bool own = false;  // the client's own writer posts to it
};

// An address and port a connection went to, IPv4 ones in their IPv6-mapped form.
struct Endpoint {
    std::array<unsigned char, 16> address{};
    int port = 0;
    bool operator==(const Endpoint&) const = default;
};

// One accepted post: its URL, parsed by the hook thread, its body and the end of its time
// limit, which runs from its acceptance.
struct HookJob {
    std::string text;
    std::shared_ptr<const HookUrl> url;
    std::shared_ptr<const std::string> body;
    HookClock::time_point deadline;
    // Bytes it counts toward the budget and its host's waiting bound: body, URL and
    // PostOverheadBytes. needsRoom: it was taken beyond the budget, on the promise that a
    // waiting post makes room for it.
    std::size_t cost = 0;
    bool needsRoom = false;
    // Where the request to the hook URL itself went; a redirect may lead back to this machine
    // only there.
    std::optional<Endpoint> origin;
    // A request that follows a redirect answered to the client's own writer: redirects libcurl
    // may still follow, and whether it is a GET without body.
    long redirectsLeft = MaxRedirects;
    bool get = false;
    bool retried = false;  // sent again once already after a kept connection failed
    // Each request carries the signature lines: the client has a signing key and no redirect
    // has led to another scheme, host or port yet.
    bool signing = false;
    std::uint64_t order = 0;  // the order key given to Post; 0: none
};

// A connection of the client's own writer (hookWriter.h).
struct HookConnection;

// Posts to one host: how many are on the wire, and the ones waiting for a connection in
// arrival order; the own writer's idle connections to it, the latest kept last.
struct HookHost {
    std::string key;
    std::size_t active = 0;
    std::deque<HookJob> waiting;
    std::size_t waitingBytes = 0;   // costs of the waiting posts
    std::size_t expiryEntries = 0;  // entries of the expiry order that point here
    std::vector<HookConnection*> idle;
    // New connections not yet proven (see ConnectAttemptsPerHost) and how many may be.
    std::size_t attempts = 0;
    std::size_t attemptAllowance = 1;
};

// Contract: what is in flight (handed over, waiting or on the wire) never stays beyond
// maxBytesInFlight once the hook thread has admitted what was handed over; a post is started,
// waits, or ends (dropped, failed or answered) exactly once, and each end releases its bytes and
// lets the next post of its order key go. Take and the counters are safe from any thread;
// everything else runs on the hook thread alone (or after it has ended).
class HookAdmission {
public:
    // Puts a post on the wire. It may end the post at once (Finish) but must not call back into
    // Arrive or AdmitReleased.
    class Starter {
    public:
        virtual void Start(HookJob job, HookHost& host, HookClock::time_point now) = 0;

    protected:
        ~Starter() = default;
    };

    enum class Taken {
        Refused,  // beyond the budget with no waiting bytes to make room: dropped
        Queued,   // handed over; the hook thread has been told already
        Wake,     // handed over; the caller must wake the hook thread
    };

    HookAdmission(const HookOptions& options, Starter& starter);
    HookAdmission(const HookAdmission&) = delete;
    HookAdmission& operator=(const HookAdmission&) = delete;

    // Any thread. Counts JOB (its text, body, order and signing set) in flight and hands it to
    // the hook thread, its time limit running from NOW; beyond the budget it is taken only
    // while waiting bytes not yet promised to another could make room for it.
    [[nodiscard]] Taken Take(HookJob job, HookClock::time_point now);
    void CountRejected() { rejected_.fetch_add(1); }
    void CountOwnWrite() { ownWritten_.fetch_add(1, std::memory_order_relaxed); }
    [[nodiscard]] HookStats Stats() const;
    // Waits until nothing is in flight; false when timeout passed first.
    [[nodiscard]] bool WaitIdle(std::chrono::milliseconds timeout) const;
    // Makes the next TakeHandedOver return false.
    void Stop();

    // Hook thread. Moves what Take handed over to OUT; false once Stop was called.
    [[nodiscard]] bool TakeHandedOver(std::vector<HookJob>& out);
    // A post handed over, its URL parsed (null when unusable): one with an order key waits
    // while an earlier post of its key is under way; the others go on to their host.
    void Arrive(HookJob job, HookClock::time_point now);
    // Admits the posts whose predecessor of the same key has ended.
    void AdmitReleased(HookClock::time_point now);
    // Drops the waiting posts, for a connection or behind their key, whose time ran out.
    void Expire(HookClock::time_point now);
    // The earliest time limit of a waiting post.
    [[nodiscard]] std::optional<HookClock::time_point> NextDeadline() const;
    // Starts the waiting posts of HOST while it may start one.
    void StartWaiting(HookHost& host, HookClock::time_point now);
    // Forgets HOST when nothing of it is left: no post on the wire or waiting, no idle
    // connection.
    void ForgetIfIdle(HookHost& host);
    // A new connection proved itself, or failed or ran out of time before it did.
    static void AttemptEnded(HookHost& host, bool succeeded);
    // Ends a post that is no longer on the wire: with a complete answer of STATUS, or failed.
    void Finish(HookJob job, bool answered, long status = 0);
    // Ends a post that never got, or will not get, an answer for want of bytes or time.
    void Drop(HookJob job, bool waited = false);
    // Whether a post to HOST may go on the wire now: a connection is free under the host's
    // bound, and it finds an idle one of the own writer or may open a new one.
    [[nodiscard]] bool CanStart(const HookHost& host, const HookJob& job) const;

    // After the hook thread has ended: every host, then every post still waiting, handed over
    // or behind its key ended as failed and every host forgotten.
    template <class F>
    void ForEachHost(F&& f) {
        for (auto& [key, host] : hosts_) {
            f(host);
        }
    }
    void AbandonAll();

private:
    const HookOptions& options_;
    Starter& starter_;

    // Guards pending_, wakeSent_, stop_ and the raising of the counts in Take.
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    std::vector<HookJob> pending_;
    bool wakeSent_ = false;  // the hook thread was told since it last took pending_
    bool stop_ = false;

    std::atomic<std::uint64_t> started_{0};
    std::atomic<std::uint64_t> inFlight_{0};
    std::atomic<std::uint64_t> bytesInFlight_{0};
    std::atomic<std::uint64_t> waitingCount_{0};
    std::atomic<std::uint64_t> finished_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> rejected_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> ownWritten_{0};
    std::atomic<std::uint64_t> answered2xx_{0};
    std::atomic<std::uint64_t> answeredOther_{0};
    std::atomic<std::uint64_t> failedUndropped_{0};
    std::atomic<std::uint64_t> droppedWaited_{0};
    // Waiting bytes of all hosts (written by the hook thread) and the part of them promised to
    // posts taken beyond the budget and not yet admitted: Take takes a text beyond the budget
    // only while unpromised waiting bytes could make room for it.
    std::atomic<std::uint64_t> waitingBytes_{0};
    std::atomic<std::uint64_t> promisedBytes_{0};
    std::atomic<std::uint64_t> waitingInOrder_{0};
    // Bytes of the posts waiting behind an earlier post of their order key; counted in
    // waitingBytes_ too, since room can be made by dropping them.
    std::size_t orderedBytes_ = 0;

    // Elements of an unordered_map keep their address, so posts on the wire and expiryOrder_
    // point into hosts_.
    std::unordered_map<std::string, HookHost> hosts_;
    // One entry per waiting post, in arrival order: when its time runs out and its host. Every
    // post has the same limit, so the front is always the first to run out; entries of posts
    // that have started since are skipped when their time comes.
    std::deque<std::pair<HookClock::time_point, HookHost*>> expiryOrder_;
    // Hosts with waiting posts by their waiting bytes, the heaviest last: where room is made.
    std::set<std::pair<std::size_t, HookHost*>> byWaitingBytes_;
    // Posts with an order key, one at a time per key; the next post of a key that Finish let
    // go, admitted by AdmitReleased (Finish runs inside the host bookkeeping).
    PostOrder<HookJob> order_;
    std::vector<HookJob> released_;

    void admit(HookJob job, HookClock::time_point now);
    bool makeRoom(const HookHost* own);
    void setOrderedBytes(std::size_t bytes);
    HookJob leaveOrder(HookJob job);
    void enqueue(HookHost& host, HookJob job);
    HookJob dequeue(HookHost& host);
    void setWaitingBytes(HookHost& host, std::size_t bytes);
    void end(HookJob job, bool failed, long status, bool dropped);
};

}  // namespace callback
