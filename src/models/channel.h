#pragma once

// The channel record, its tokens, the registry lock and the locked reads and changes of a record.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "models/channelView.h"

namespace models {

// The queues of a channel with subscribers (models/subscribers.h).
struct Subscribers;

// One channel, shared by both registries and by every worker of its connections.
// The tokens are fixed before registration and read without a lock. The hook URL and the tag are
// guarded by the registry lock; read them with Snapshot() or HookUrl(). Listeners is atomic.
// Closing is guarded by the registry lock too: see MarkClosing. A channel without subscribers
// holds no queues: see Subscribe and CurrentSubscribers.
struct Channel {
    std::string PublisherToken;
    std::string SubscriberToken;
    std::optional<std::string> SubscriberMessageHookUrl;
    std::optional<std::string> Tag;
    std::atomic<std::int64_t> Listeners{0};
    // The subscriber state while anyone holds it; guarded by the channel's stripe of
    // subscriber locks (channel.cpp). Expired or empty when the channel has no subscribers.
    std::weak_ptr<Subscribers> subscribers;
    bool Closing = false;
};

// The channel's subscriber state, made when there is none. Called by a connection before it
// registers on the queues; the state lives while the returned pointer or any other holder does.
std::shared_ptr<Subscribers> Subscribe(const std::shared_ptr<Channel>& ch);
// The channel's subscriber state, or null when nobody holds one: then no connection is registered
// on its queues, and a publish or close has no one to hand a value to.
std::shared_ptr<Subscribers> CurrentSubscribers(const Channel& ch);

// Draws a token: 16 bytes from the system's secure random source as 32 lower-case hex digits.
// Fails only when the random source cannot deliver.
[[nodiscard]] bool DrawToken(std::string& token);
// Draws both tokens of a record that is not registered yet, in two separate draws.
[[nodiscard]] bool DrawTokens(Channel& ch);
// A new, unregistered record whose hook URL and tag come from the prepare body; a body that
// cannot be read gives neither. Null when the random source fails.
std::shared_ptr<Channel> GenerateChannel(std::string_view body);

// Replaces the random source (fills the buffer, returns false on failure); for tests.
using RandomSource = bool (*)(unsigned char* buffer, std::size_t size);
void SetRandomSource(RandomSource source);

// The one process-wide lock over both registries and every record's hook URL and tag.
// Never held across a suspension or network I/O.
std::mutex& RegistryLock();

// Held by whoever changes a registry or a record's hook URL or tag: the registry lock, taken
// once no walk is under way. While a walk runs, a change waits for it to end.
class RegistryWrite {
public:
    RegistryWrite();

private:
    std::unique_lock<std::mutex> walk_;  // only when a walk was under way
    std::unique_lock<std::mutex> registry_;
};

// Held by the listing's walk over a registry instead of the registry lock, so look-ups go on
// beside a long walk while changes wait: the walk reads the registries and every record's hook
// URL and tag as they were at its start. One walk at a time.
class RegistryWalk {
public:
    RegistryWalk();
    ~RegistryWalk();
    RegistryWalk(const RegistryWalk&) = delete;
    RegistryWalk& operator=(const RegistryWalk&) = delete;

private:
    std::lock_guard<std::mutex> walk_;
};

// Copy of the JSON-visible fields; the caller holds the registry lock.
ChannelView SnapshotLocked(const Channel& ch);
// Copy of the JSON-visible fields, taking the registry lock.
ChannelView Snapshot(const Channel& ch);
// Copy of the hook URL, taking the registry lock; absent counts as empty.
std::string HookUrl(const Channel& ch);

// A close and a new subscription meet under the registry lock. The close marks the channel
// before it counts the listeners it signals; a subscription is counted in the same hold of the
// lock in which it learns whether the close has begun. So a subscription is either counted
// before the close counts, and gets its close signal, or learns that it came too late.
void MarkClosing(Channel& ch);
// Raises the listener count, unless the channel is already closing: then it returns true, the
// count stays as the close counted it, no close signal comes for this connection, and it is to
// end as if it had taken one.
[[nodiscard]] bool AddListener(Channel& ch);

}  // namespace models
