#include "models/subscribers.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/channel.h"

namespace {

// True when the channel keeps no reference to any subscriber state, not even an expired one.
bool forgotten(const models::Channel& ch) {
    std::weak_ptr<models::Subscribers> empty;
    return !ch.subscribers.owner_before(empty) && !empty.owner_before(ch.subscribers);
}

TEST(Subscribers, MadeWithTheFirstHolderSharedWhileHeldForgottenAfterTheLast) {
    auto ch = models::GenerateChannel("{}");
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(models::CurrentSubscribers(*ch), nullptr);
    EXPECT_TRUE(forgotten(*ch));

    auto first = models::Subscribe(ch);
    ASSERT_NE(first, nullptr);
    auto second = models::Subscribe(ch);
    EXPECT_EQ(second, first);
    EXPECT_EQ(models::CurrentSubscribers(*ch), first);

    std::weak_ptr<models::Subscribers> watched = first;
    first.reset();
    EXPECT_EQ(models::CurrentSubscribers(*ch), second);  // one holder left
    second.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(models::CurrentSubscribers(*ch), nullptr);
    EXPECT_TRUE(forgotten(*ch));

    // A channel that had subscribers gets a fresh state with its next one.
    auto again = models::Subscribe(ch);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(models::CurrentSubscribers(*ch), again);
}

TEST(Subscribers, StateMayOutliveItsChannel) {
    auto ch = models::GenerateChannel("{}");
    auto state = models::Subscribe(ch);
    auto relays = state->SubscriberMessagesChannel;
    ch.reset();
    state.reset();  // its release finds no channel to update
    EXPECT_EQ(relays->Count(), 0u);
}

TEST(Subscribers, RelaysAreCountedWhileTheyAreHeld) {
    auto relays = std::make_shared<models::RelayCount>();
    std::optional<models::RelayCount::Relay> first(relays->Register());
    auto second = relays->Register();
    EXPECT_EQ(relays->Count(), 2u);
    auto moved = std::move(second);  // a moved relay is counted once
    first.reset();
    EXPECT_EQ(relays->Count(), 1u);
    std::weak_ptr<models::RelayCount> watched = relays;
    relays.reset();
    EXPECT_FALSE(watched.expired());  // the relay keeps its count
    { auto gone = std::move(moved); }
    EXPECT_TRUE(watched.expired());
}

// Holders come and go on many threads at once: whoever holds a state while another thread asks
// for the current one must be given that same state, never a second one beside it.
TEST(Subscribers, OneStateAtATimeWhileHoldersComeAndGo) {
    auto ch = models::GenerateChannel("{}");
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                auto mine = models::Subscribe(ch);
                auto seen = models::CurrentSubscribers(*ch);
                auto joined = models::Subscribe(ch);
                if (seen != mine || joined != mine) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(models::CurrentSubscribers(*ch), nullptr);
    EXPECT_TRUE(forgotten(*ch));
}

}  // namespace
