#pragma once

// The request handlers of the shared mode (several nodes, state in Redis), in place of those of
// channelController.h when the node has started (controllers/sharedNode.h).

#include <chrono>

#include "http/handler.h"

namespace controllers::shared {

namespace net = boost::asio;

net::awaitable<void> PrepareChannel(http::Context& ctx);
net::awaitable<void> GetAllChannels(http::Context& ctx);
net::awaitable<void> GetChannel(http::Context& ctx);
net::awaitable<void> EditChannel(http::Context& ctx);
net::awaitable<void> PushToConnection(http::Context& ctx);
net::awaitable<void> CloseConnection(http::Context& ctx);
net::awaitable<void> CreateConnection(http::Context& ctx, std::chrono::seconds pingInterval);

}  // namespace controllers::shared
