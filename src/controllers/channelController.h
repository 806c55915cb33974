#pragma once

// Request handlers of the channel routes, and the look-ups and changes of the two registries.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "http/handler.h"

namespace boost::asio {
class thread_pool;
}

namespace models {
struct Channel;
}

namespace controllers {

namespace net = boost::asio;

// The registries hold every channel under its publisher and under its subscriber token; they are
// private to channelController.cpp and guarded by models::RegistryLock().
// Look-ups under the registry lock; null when the token is not registered (exact comparison).
std::shared_ptr<models::Channel> LookupPublisher(std::string_view token);
std::shared_ptr<models::Channel> LookupSubscriber(std::string_view token);
// Draws the record's tokens anew while its publisher token is taken, then registers it in both
// registries, all in one hold of the lock. False when the random source fails.
[[nodiscard]] bool Register(const std::shared_ptr<models::Channel>& ch);
// Removes the record from both registries under its own tokens.
void Remove(const models::Channel& ch);
// Number of registered channels.
std::size_t RegisteredChannels();
// The thread listings run on, one at a time, at the lowest priority, so that a long listing
// stalls no event loop; it lives as long as the process.
net::thread_pool& ListingThread();

net::awaitable<void> PrepareChannel(http::Context& ctx);
net::awaitable<void> GetAllChannels(http::Context& ctx);
net::awaitable<void> GetChannel(http::Context& ctx);
net::awaitable<void> EditChannel(http::Context& ctx);
// Publishes to the whole channel: every subscriber connection gets the body, not one.
net::awaitable<void> PushToConnection(http::Context& ctx);
// Closes the whole channel, not one connection: a close signal to each of its subscriber
// connections, then both tokens are forgotten.
net::awaitable<void> CloseConnection(http::Context& ctx);
// Sends a close signal to each subscriber connection of the channel on this node, after marking
// it closing; completes when each has taken its signal or left.
net::awaitable<void> CloseLocally(std::shared_ptr<models::Channel> ch);
// The subscribe handler: the WebSocket handshake on a subscriber token (createConnection.cpp);
// the connection it makes pings every `pingInterval`.
net::awaitable<void> CreateConnection(http::Context& ctx, std::chrono::seconds pingInterval);
// The handshake and the hand-off of the connection on a channel already found; `counted` runs
// once the connection is counted on the channel (not when a close had begun).
net::awaitable<void> Upgrade(http::Context& ctx, std::shared_ptr<models::Channel> ch,
                             std::chrono::seconds pingInterval, std::function<void()> counted);

// Live channels, workers and hook transfers as JSON; served only by test builds.
net::awaitable<void> GetCounters(http::Context& ctx);

}  // namespace controllers
