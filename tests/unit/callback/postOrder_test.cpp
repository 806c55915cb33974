#include "callback/postOrder.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using callback::PostOrder;
using testing::ElementsAre;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point t0{};

// Steps append what went: a name that Arrive or Done handed out.
struct Log {
    std::vector<std::string> went;
    void Add(std::optional<std::string> item) {
        if (item) {
            went.push_back(*item);
        }
    }
};

struct Arrival {
    std::uint64_t key;
    std::string item;
    Clock::duration deadline;  // after t0
};

void arriveAll(PostOrder<std::string>& order, Log& log, std::initializer_list<Arrival> arrivals) {
    for (const Arrival& a : arrivals) {
        log.Add(order.Arrive(a.key, a.item, t0 + a.deadline));
    }
}

TEST(PostOrder, OneOfAKeyAtATimeInArrivalOrderAndKeysNeverWaitForEachOther) {
    PostOrder<std::string> order;
    Log log;
    arriveAll(order, log,
              {{1, "a1", 60s}, {1, "a2", 61s}, {2, "b1", 61s}, {1, "a3", 62s}, {2, "b2", 62s}});
    EXPECT_EQ(order.Waiting(), 3u);
    log.Add(order.Done(1));
    log.Add(order.Done(2));
    log.Add(order.Done(2));  // b2 ended; key 2 is free
    log.Add(order.Arrive(2, "b3", t0 + 63s));
    log.Add(order.Done(1));
    log.Add(order.Done(1));  // a3 ended; key 1 is free
    log.Add(order.Arrive(1, "a4", t0 + 64s));
    EXPECT_THAT(log.went, ElementsAre("a1", "b1", "a2", "b2", "b3", "a3", "a4"));
    EXPECT_EQ(order.Waiting(), 0u);
    EXPECT_EQ(order.NextDeadline(), std::nullopt);
}

TEST(PostOrder, WaitingItemsExpireAtTheirDeadlineWhileTheOneUnderWayStays) {
    PostOrder<std::string> order;
    Log log;
    arriveAll(order, log,
              {{1, "a1", 60s}, {1, "a2", 61s}, {1, "a3", 63s}, {2, "b1", 61s}, {2, "b2", 62s}});
    EXPECT_EQ(order.NextDeadline(), t0 + 61s);
    std::vector<std::string> expired;
    order.Expire(t0 + 61s - 1ms, expired);
    EXPECT_TRUE(expired.empty());
    order.Expire(t0 + 62s, expired);
    EXPECT_THAT(expired, ElementsAre("a2", "b2"));
    EXPECT_EQ(order.NextDeadline(), t0 + 63s);
    EXPECT_EQ(order.Waiting(), 1u);
    // The items under way end later; what is left of their keys goes on in order.
    log.Add(order.Done(2));
    log.Add(order.Done(1));
    log.Add(order.Arrive(2, "b3", t0 + 65s));
    EXPECT_THAT(log.went, ElementsAre("a1", "b1", "a3", "b3"));
    std::vector<std::string> rest;
    order.Clear(rest);
    EXPECT_TRUE(rest.empty());
    log.Add(order.Arrive(1, "a4", t0 + 66s));  // cleared: every key is free again
    EXPECT_THAT(log.went, ElementsAre("a1", "b1", "a3", "b3", "a4"));
}

}  // namespace
