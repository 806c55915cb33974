#pragma once

// The node's part in the shared mode: its links to Redis, the channels it holds subscribers
// for, the publishes and closes it waits on, its heart beat, and the reports it counts.
// Everything here runs on one thread of its own, so no event loop ever waits on Redis; the
// shared channel store (controllers/sharedStore.h) reaches it through awaitable calls, and
// hands it at the start what to do with a text or a close heard for this node's subscribers.
//
// The channel record and the subscriber-token key live in Redis. A node subscribes to the topic
// of each channel it holds subscribers for (one local record per such channel, which caches the
// hook URL and tag; an edit message refreshes it). A publish or close goes to the channel's
// topic with an id and the sending node's report topic; each node that hears it hands it to its
// own subscribers and reports. The sender waits for as many reports as PUBLISH counted
// listeners, giving up on a node whose heart beat has expired.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cluster/link.h"
#include "models/channelView.h"
#include "models/subscribers.h"

namespace models {
struct Channel;
}

namespace cluster {

namespace net = boost::asio;

struct NodeSettings {
    std::string host;  // literal address or name; resolved on the node's own thread
    int port = 0;
    std::int64_t database = 0;
    std::string password;  // empty: no AUTH
    std::string name;      // the node's name in Redis; an instance suffix is added per start
    std::chrono::seconds heartbeat{1};
};

// What the node does for the subscribers it holds; both run on the node's thread.
struct NodeHooks {
    // Hands `text` to a channel's subscribers on this node (its fan-out, which has some);
    // `done` runs on `doneOn` (the node's thread) once each has its copy or has left.
    std::function<void(models::Subscribers& subscribers, models::Text text,
                       const net::any_io_executor& doneOn, std::function<void()> done)>
        handOut;
    // Closes this node's subscriber connections of `ch`; run on the node's thread, it completes
    // when each has taken its close or left.
    std::function<net::awaitable<void>(std::shared_ptr<models::Channel> ch)> close;
};

// Connects both links, subscribes the report topic and writes the first heart beat; blocks the
// calling thread until done. Returns what failed, empty when the node is ready.
std::string StartNode(const NodeSettings& settings, NodeHooks hooks);

// Whether the shared mode is on (StartNode succeeded).
bool Enabled();

// Keeps the node's thread on the i-th CPU the process may run on, from now on.
void BindToCpu(std::size_t i);

// The node's state as the admin listener shows it; safe from any thread.
struct NodeStatus {
    bool linked = false;      // both links to Redis are up and answering
    std::size_t waiting = 0;  // publishes and closes sent and waiting for other nodes' reports
    std::size_t held = 0;     // channels this node holds subscribers for (or is taking its first)
    std::optional<std::int64_t> channels;  // channels in Redis, as last read (once an interval)
};
NodeStatus Status();

// For a stop: ends the heart beat and deletes its key, after the counts this node has lowered,
// so the other nodes count none of its listeners and stop waiting for its reports at once.
// Blocks the calling thread until Redis took it or `deadline`; false when it did not.
bool Leave(std::chrono::steady_clock::time_point deadline);

// A command on the node's command link, from a request handler.
net::awaitable<Reply> AskArgs(Args args);
template <class... Parts>
net::awaitable<Reply> Ask(Parts&&... parts) {
    return AskArgs(Args{std::string(std::forward<Parts>(parts))...});
}

// Commands sent at once on the command link, their replies in the same order (each Failed
// when the link is down): one round trip for the lot.
net::awaitable<std::vector<Reply>> AskMany(std::vector<Args> batch);

// The live nodes' listener counts of channel `id`, summed; empty when Redis did not answer.
net::awaitable<std::optional<std::int64_t>> Listeners(std::string id);
// The same for each of `ids`, in two round trips whatever their number.
net::awaitable<std::optional<std::vector<std::int64_t>>> ListenersOf(std::vector<std::string> ids);

// What became of a publish or close sent to a channel by its id.
enum class Delivery : std::uint8_t {
    Done,      // every node that heard it has reported or was given up on
    NotFound,  // Redis holds no record of the channel
    Failed,    // Redis did not answer, or the node lost it meanwhile
};

// Reads channel `id`'s record and, when there is one, sends `text` to the channel's topic and
// waits for the reports, in one step on the node's thread.
net::awaitable<Delivery> PublishTo(std::string id, models::Text text);
// Reads channel `id`'s record and, when there is one, forgets both its keys (a subscription that
// reads the record after this finds none, and one that read it before listens by the time the
// close is sent), then sends the close and waits for the reports, in one step on the node's
// thread. The listener hash and the entry in the set of channels are left to the caller.
net::awaitable<Delivery> CloseChannel(std::string id);

// Tells the nodes holding channel `id` its new hook URL and tag (its whole record). False when
// Redis did not take it.
net::awaitable<bool> AnnounceEdit(std::string id, models::ChannelView record);

// The result of taking a place on a channel for a subscription.
struct Held {
    bool failed = false;                  // Redis did not answer
    std::shared_ptr<models::Channel> ch;  // null: the channel is gone
    // Raises this node's count of the channel in Redis; called once the connection is counted.
    // The count falls again when the last copy of `ch` is let go.
    std::function<void()> counted;
};

// Takes a place on channel `id` (record: its encoded record as just read): the node's
// subscription to the channel's topic is confirmed by Redis before this completes. The place is
// held until the returned record is let go.
net::awaitable<Held> Hold(std::string id, std::string record);

}  // namespace cluster
