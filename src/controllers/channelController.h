#pragma once

// The request handlers of the channel routes, written once over the process's channel store
// (controllers/store.h): each reads the request, asks the store, and turns its outcome into the
// answer.

#include <chrono>
#include <functional>
#include <memory>

#include "http/handler.h"

namespace models {
struct Channel;
}

namespace controllers {

namespace net = boost::asio;

net::awaitable<void> PrepareChannel(http::Context& ctx);
net::awaitable<void> GetAllChannels(http::Context& ctx);
net::awaitable<void> GetChannel(http::Context& ctx);
net::awaitable<void> EditChannel(http::Context& ctx);
// Publishes to the whole channel: every subscriber connection gets the body, not one.
net::awaitable<void> PushToConnection(http::Context& ctx);
// Closes the whole channel, not one connection: a close signal to each of its subscriber
// connections, then both tokens are forgotten.
net::awaitable<void> CloseConnection(http::Context& ctx);
// The subscribe handler: the WebSocket handshake on a subscriber token; the connection it makes
// pings every `pingInterval` (ticker::PingPeriod()).
net::awaitable<void> CreateConnection(http::Context& ctx);
// The handshake and the hand-off of the connection on a channel already held
// (createConnection.cpp); `counted` runs once the connection is counted on the channel (not when
// a close had begun).
net::awaitable<void> Upgrade(http::Context& ctx, std::shared_ptr<models::Channel> ch,
                             std::function<void()> counted);

// Live channels, workers and hook transfers as JSON; served only by test builds.
net::awaitable<void> GetCounters(http::Context& ctx);

}  // namespace controllers
