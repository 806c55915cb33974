#pragma once

// The servers loadgen can drive and how each one names a channel: whether channels are
// prepared by the server or picked by loadgen, and the paths to publish, subscribe and count
// listeners. Everything else (frames, pings, accounting) is the same for every target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

enum class Target { Switchboard, Nchan, Bun };

std::optional<Target> ParseTarget(std::string_view name);

// True when the server hands out the tokens (POST /channel/prepare); false when loadgen picks
// the channel id itself.
bool PreparesChannels(Target target);

// A channel id for a target that takes any id: unique per run and channel, [A-Za-z0-9_] only.
std::string PickChannelId(std::uint64_t runId, int channel);

struct ChannelPaths {
    std::string publish;    // POST, the text as body
    std::string show;       // GET, a JSON object with the listener count
    std::string subscribe;  // WebSocket GET
};

// For a preparing target the keys are the two tokens; otherwise both are the channel id.
ChannelPaths PathsFor(Target target, std::string_view publisherKey, std::string_view subscriberKey);

// Extra request header lines (each ending in CRLF) for the listener count request.
std::string_view ShowHeaders(Target target);
// The JSON member of the show answer that counts the channel's subscribers.
std::string_view ListenerKey(Target target);
// Listener count from a show answer; nullopt when the answer says nothing usable. A target that
// creates channels on first use answers 404 for one nobody subscribed yet: that is zero.
std::optional<std::int64_t> ListenersFromShow(Target target, int status, std::string_view body);
// False when the server's count is an estimate: nchan with several workers reports the
// subscribers of the channel differently in each worker and may never show all of them.
bool ListenerCountIsExact(Target target);
// Whether a publish answer's status means the server took the text.
bool PublishAccepted(Target target, int status);

}  // namespace loadgen
