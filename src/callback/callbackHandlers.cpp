/*
 * Hands a subscriber's text to the hook client while the channel has a relay, and gives out the
 * order keys that make one connection's posts wait for each other.
 */
#include "callback/callbackHandlers.h"

#include <atomic>

#include "callback/hookClient.h"
#include "models/channel.h"

namespace callback {

namespace {

std::atomic<bool> orderBySubscriber{false};
std::atomic<std::uint64_t> lastOrderKey{0};

}  // namespace

void SetOrderBySubscriber(bool ordered) {
    orderBySubscriber.store(ordered);
}

std::uint64_t NewOrderKey() {
    if (!orderBySubscriber.load(std::memory_order_relaxed)) {
        return 0;
    }
    // fetch_add returns the value before the addition, so the first key is 0 + 1 = 1 and 0 stays
    // free to mean no order.
    return lastOrderKey.fetch_add(1, std::memory_order_relaxed) + 1;
}

void sendDataToHook(const std::shared_ptr<models::Channel>& channel, models::Text data,
                    std::uint64_t order) {
    HookClient::Instance().Post(models::HookUrl(*channel), std::move(data), order);
}

void HandOver(const std::shared_ptr<models::Channel>& channel,
              const models::Subscribers& subscribers, models::Text data, std::uint64_t order) {
    if (subscribers.SubscriberMessagesChannel->Count() == 0) {
        return;
    }
    sendDataToHook(channel, std::move(data), order);
}

}  // namespace callback
