#include "callback/callbackHandlers.h"

#include "callback/hookClient.h"

namespace callback {

void sendDataToHook(const std::shared_ptr<models::Channel>& channel, models::Text data) {
    HookClient::Instance().Post(models::HookUrl(*channel), std::move(data));
}

void HandOver(const std::shared_ptr<models::Channel>& channel, models::Text data) {
    if (channel->SubscriberMessagesChannel->RegisteredTakers() == 0) {
        return;
    }
    sendDataToHook(channel, std::move(data));
}

}  // namespace callback
