#pragma once

// Where the channels live, as the request handlers (channelController.h) see it: one interface,
// two implementations. LocalStore (localStore.h) keeps them in this process's two token
// registries; SharedStore (sharedStore.h) keeps them in Redis, shared with the other nodes
// through the node's thread (cluster/node.h). The handlers are written once against it and turn
// each outcome into the answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "models/channelBody.h"
#include "models/channelView.h"
#include "models/subscribers.h"

namespace boost::asio {
class thread_pool;
}

namespace re2 {
class RE2;
}

namespace models {
struct Channel;
}

namespace controllers {

namespace net = boost::asio;

enum class Outcome : std::uint8_t {
    Done,
    NotFound,     // no channel under the token
    NoTokens,     // a prepare could not draw tokens that are free
    Unavailable,  // the shared store only: Redis did not answer, nothing is known
};

// A channel as a client sees it, listener count included (the view is set only when Done).
struct Found {
    Outcome outcome = Outcome::Done;
    models::ChannelView view;
};

// The JSON list of a listing (set only when Done).
struct Listed {
    Outcome outcome = Outcome::Done;
    std::string json;
};

// A place on a channel for one subscription. The record is held for the connection's life;
// `counted`, when set, runs once the connection is counted on the channel.
struct Holding {
    Outcome outcome = Outcome::Done;
    std::shared_ptr<models::Channel> ch;
    std::function<void()> counted;
};

// What the admin listener and the test counters show of the store; safe from any thread.
struct StoreCounts {
    // The channels this node holds: every channel in the local store, those it holds
    // subscribers for (or is taking its first for) in the shared store.
    std::size_t channels = 0;
    bool shared = false;      // the shared store; the fields below are its own
    bool linked = false;      // both links to Redis are up and answering
    std::size_t waiting = 0;  // publishes and closes waiting for other nodes' reports
    std::optional<std::int64_t> allChannels;  // channels in Redis, as last read
};

// The operations take tokens by view: the handlers await each call at once, so the texts live
// across it. None of them throws; a failure is an Outcome.
class ChannelStore {
public:
    virtual ~ChannelStore() = default;

    // Stores a record made by models::GenerateChannel, drawing both tokens anew while one is
    // taken. Done with the record as stored.
    virtual net::awaitable<Found> Prepare(std::shared_ptr<models::Channel> ch) = 0;
    virtual net::awaitable<Found> Find(std::string_view publisherToken) = 0;
    // Replaces the hook URL and tag with those of `fields` (absent stays absent).
    virtual net::awaitable<Found> Edit(std::string_view publisherToken,
                                       models::ChannelBody fields) = 0;
    // Hands `text` to every subscriber of the channel; Done once each has taken its copy or left.
    virtual net::awaitable<Outcome> Publish(std::string_view publisherToken, models::Text text) = 0;
    // Closes every subscriber connection of the channel, then forgets both tokens.
    virtual net::awaitable<Outcome> Close(std::string_view publisherToken) = 0;
    virtual net::awaitable<Holding> Hold(std::string_view subscriberToken) = 0;
    // The channels whose tag `pattern` finds (absent tag: the empty text), as a JSON list.
    virtual net::awaitable<Listed> List(const re2::RE2& pattern) = 0;
    virtual StoreCounts Counts() const = 0;
};

// The process's store: the local one unless UseStore named another. Set before serving.
ChannelStore& Store();
void UseStore(ChannelStore& store);

// The thread listings run on, one at a time, at the lowest priority, so that a long listing
// stalls no event loop; it lives as long as the process.
net::thread_pool& ListingThread();

}  // namespace controllers
