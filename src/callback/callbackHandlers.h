#pragma once

// The hook relay: every subscriber text of a channel is POSTed to the channel's hook URL.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "models/channel.h"
#include "rendezvous/signal.h"

namespace callback {

namespace net = boost::asio;

// A relay worker, tied to one connection: takes texts from the channel's
// SubscriberMessagesChannel (through its registration, made by the subscribe handler) and starts
// one POST per text without waiting for it, until the connection's push worker has ended.
net::awaitable<void> HandleSentData(std::shared_ptr<models::Channel> channel,
                                    rendezvous::Taker<models::Text> messages,
                                    std::shared_ptr<rendezvous::Done> pushEnded);

// Relay workers alive now, for a test build's counters and for soak checks.
std::int64_t CountLiveRelayWorkers();

// Starts the POST of one text to the hook URL in force now (copied under the registry lock).
// Its outcome is seen only by the hook server: nothing is logged, retried or reported.
void sendDataToHook(const std::shared_ptr<models::Channel>& channel, models::Text data);

}  // namespace callback
