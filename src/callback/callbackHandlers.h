#pragma once

// The hook relay: every subscriber text of a channel is POSTed to the channel's hook URL.

#include <cstdint>
#include <memory>

#include "models/subscribers.h"

namespace models {
struct Channel;
}

namespace callback {

// Whether the POSTs of one subscriber connection go one at a time (hookOrder "subscriber")
// rather than in parallel. Set by start-up before the first connection.
void SetOrderBySubscriber(bool ordered);

// The order key of a new subscriber connection's POSTs, unique to it; 0 (none) unless they go
// one at a time.
[[nodiscard]] std::uint64_t NewOrderKey();

// A connection's relay is its count in the channel's SubscriberMessagesChannel, held from the
// subscription (when the channel had a hook URL then) until the connection's push side ends. A
// relay never waits for a POST: while the channel has any relay, on any loop, the hand-over
// starts the POST at once (or, under the connection's order key, when its POST before has
// ended), in the order the connection received its texts. Without any relay of the channel the
// text is dropped.
void HandOver(const std::shared_ptr<models::Channel>& channel,
              const models::Subscribers& subscribers, models::Text data, std::uint64_t order);

// Starts the POST of one text to the hook URL in force now (copied under the registry lock).
// Its outcome is seen only by the hook server: nothing is logged, retried or reported.
void sendDataToHook(const std::shared_ptr<models::Channel>& channel, models::Text data,
                    std::uint64_t order = 0);

}  // namespace callback
