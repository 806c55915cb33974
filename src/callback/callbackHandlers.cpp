/*
 * Posts a text to its channel's hook URL through the shared HookClient, provided the subscribers'
 * message channel has a registered taker.
 */
#include "callback/callbackHandlers.h"

#include "callback/hookClient.h"
#include "models/channel.h"

namespace callback {

void sendDataToHook(const std::shared_ptr<models::Channel>& channel, models::Text data) {
    HookClient::Instance().Post(models::HookUrl(*channel), std::move(data));
}

void HandOver(const std::shared_ptr<models::Channel>& channel,
              const models::Subscribers& subscribers, models::Text data) {
    // Without a taker the text is dropped and the caller is not told.
    if (subscribers.SubscriberMessagesChannel->RegisteredTakers() == 0) {
        return;
    }
    sendDataToHook(channel, std::move(data));
}

}  // namespace callback
