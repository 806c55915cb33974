#include "callback/callbackHandlers.h"

#include <atomic>

#include "callback/hookClient.h"
#include "rendezvous/random.h"
#include "rendezvous/select.h"

namespace callback {

namespace {

std::atomic<std::int64_t> liveRelays{0};

}  // namespace

std::int64_t CountLiveRelayWorkers() {
    return liveRelays.load();
}

void sendDataToHook(const std::shared_ptr<models::Channel>& channel, models::Text data) {
    HookClient::Instance().Post(models::HookUrl(*channel), std::move(data));
}

net::awaitable<void> HandleSentData(std::shared_ptr<models::Channel> channel,
                                    rendezvous::Taker<models::Text> messages,
                                    std::shared_ptr<rendezvous::Done> pushEnded) {
    liveRelays.fetch_add(1);
    struct Leave {
        ~Leave() { liveRelays.fetch_sub(1); }
    } leave;
    std::minstd_rand rng = rendezvous::NewRandom();
    for (;;) {
        auto picked = co_await rendezvous::Select(rng, rendezvous::Recv(messages),
                                                  rendezvous::Recv(pushEnded));
        if (picked.index() != 0) {
            co_return;
        }
        sendDataToHook(channel, std::move(std::get<0>(picked)));
    }
}

}  // namespace callback
