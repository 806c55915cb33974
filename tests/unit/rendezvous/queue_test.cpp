/*
 * Drives a queue that hands each value from a Put to a Take, and checks who gets what, when a Put
 * gives up and what remains afterwards. Coroutines are spawned on the fixture's io_context and do
 * not move until Drain or Run is called, so a test parks its waiters in a known order before the
 * other side arrives. Results come back through a shared log and through out pointers. A Taker is
 * a registration: while one exists a Put waits, and without one it ends as Dropped. The two
 * shutdown tests build their own context and count references to a sentinel to see when waiting
 * operations are destroyed.
 */
#include "rendezvous/queue.h"

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <gtest/gtest.h>

#include "rendezvous/loop.h"
#include "rendezvous/select.h"

namespace rendezvous_test {
namespace {

using rendezvous::PutResult;
using rendezvous::PutStatus;
using rendezvous::Taker;
using IntQueue = rendezvous::Queue<int>;

// The coroutine frame owns the taker, so the registration ends when the coroutine returns. Tests
// rely on this when they expect RegisteredTakers() to be 0.
awaitable<void> takeOne(Taker<int> taker, std::string name, std::vector<std::string>* log) {
    int value = co_await taker.Take();
    log->push_back(name + "=" + std::to_string(value));
}

// The frame shares ownership of the queue, but log and out are borrowed and must outlive the
// coroutine.
awaitable<void> putOne(std::shared_ptr<IntQueue> q, int value, std::string name,
                       std::vector<std::string>* log, PutResult* out) {
    PutResult r = co_await q->Put(value);
    *out = r;
    log->push_back(name + (r.Taken() ? " taken" : " dropped"));
}

// Borrows the taker instead of owning it, so the caller's registration is still there afterwards
// and its Id() can be compared.
awaitable<void> takeN(Taker<int>* taker, int n, std::vector<std::string>* log) {
    for (int i = 0; i < n; ++i) {
        int value = co_await taker->Take();
        log->push_back(std::to_string(value));
    }
}

// The entries of log that contain needle, in order: takes log "name=value", puts "name result".
std::vector<std::string> only(const std::vector<std::string>& log, std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& entry : log) {
        // A plain substring match: "=" selects take entries such as "a=1" and skips "put1 taken".
        if (entry.find(needle) != std::string::npos) {
            out.push_back(entry);
        }
    }
    return out;
}

using QueueTest = Loop;

TEST_F(QueueTest, WaitingTakersAreServedInArrivalOrder) {
    auto q = IntQueue::Make();
    for (const char* name : {"a", "b", "c"}) {
        Spawn(takeOne(q->RegisterTaker(), name, &log_));
    }
    // Parks the three takes in spawn order before there is any put; this fixes the order being
    // tested.
    Drain();
    EXPECT_EQ(q->WaitingTakers(), 3u);
    PutResult results[3];
    for (int i = 0; i < 3; ++i) {
        Spawn(putOne(q, i + 1, "put" + std::to_string(i + 1), &log_, &results[i]));
    }
    Drain();
    // Filtered because put entries share the log, and how they interleave with the takes is not
    // part of the check.
    EXPECT_EQ(only(log_, "="), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
    for (const auto& r : results) {
        EXPECT_TRUE(r.Taken());
    }
    EXPECT_EQ(q->WaitingTakers(), 0u);
    EXPECT_EQ(q->RegisteredTakers(), 0u);
}

TEST_F(QueueTest, WaitingPuttersAreServedInArrivalOrder) {
    auto q = IntQueue::Make();
    // Registered before the puts start, since a Put that finds no taker is dropped instead of
    // waiting.
    auto taker = q->RegisterTaker();
    PutResult results[3];
    for (int i = 0; i < 3; ++i) {
        Spawn(putOne(q, i + 1, "put" + std::to_string(i + 1), &log_, &results[i]));
    }
    Drain();
    EXPECT_EQ(q->WaitingPutters(), 3u);
    EXPECT_TRUE(log_.empty());
    std::vector<std::string> taken;
    Run(takeN(&taker, 3, &taken));
    // Run stops once takeN is done, when the last put may still have to resume and write its log
    // entry.
    Drain();
    EXPECT_EQ(taken, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(log_, (std::vector<std::string>{"put1 taken", "put2 taken", "put3 taken"}));
    for (const auto& r : results) {
        // A taken Put reports the id of the taker that received the value.
        EXPECT_EQ(r.taker, taker.Id());
    }
}

TEST_F(QueueTest, PutWithoutTakerIsDropped) {
    auto q = IntQueue::Make();
    // Starts with the opposite status and a nonzero id, so the checks below fail if Put leaves
    // either field unset.
    PutResult r{PutStatus::Taken, 99};
    Run(putOne(q, 1, "put", &log_, &r));
    EXPECT_EQ(r.status, PutStatus::Dropped);
    EXPECT_EQ(r.taker, 0u);

    // A taker that registered and left counts as none.
    q->RegisterTaker().Reset();
    Run(putOne(q, 2, "put", &log_, &r));
    EXPECT_EQ(r.status, PutStatus::Dropped);
}

TEST_F(QueueTest, WaitingPutIsDroppedWhenLastTakerLeaves) {
    auto q = IntQueue::Make();
    auto first = q->RegisterTaker();
    auto second = q->RegisterTaker();
    PutResult r;
    Spawn(putOne(q, 1, "put", &log_, &r));
    Drain();
    // Put waits although neither taker is taking: being registered is enough to hold it.
    ASSERT_EQ(q->WaitingPutters(), 1u);

    first.Reset();
    Drain();
    EXPECT_EQ(q->WaitingPutters(), 1u) << "another taker may still take it";
    EXPECT_TRUE(log_.empty());

    // Assigning an empty Taker gives up the registration just as Reset() does. This was the last
    // one, so the put completes as dropped.
    second = Taker<int>();
    Drain();
    EXPECT_EQ(log_, std::vector<std::string>{"put dropped"});
    EXPECT_EQ(q->WaitingPutters(), 0u);
    EXPECT_EQ(q->RegisteredTakers(), 0u);
}

TEST_F(QueueTest, OfferHandsOverOnlyToWaitingTaker) {
    auto q = IntQueue::Make();
    EXPECT_FALSE(q->Offer(1));
    auto idle = q->RegisterTaker();
    EXPECT_FALSE(q->Offer(2)) << "registered but not waiting";
    Spawn(takeOne(q->RegisterTaker(), "t", &log_));
    Drain();
    EXPECT_TRUE(q->Offer(3));
    // The single waiting take was used up by 3, even though its coroutine has not resumed yet. A
    // take stops counting as waiting at the handover.
    EXPECT_FALSE(q->Offer(4));
    Drain();
    EXPECT_EQ(log_, std::vector<std::string>{"t=3"});
    EXPECT_EQ(q->WaitingPutters(), 0u);
}

// A move-only value passes through unchanged.
awaitable<void> putUnique(std::shared_ptr<rendezvous::Queue<std::unique_ptr<int>>> q) {
    auto r = co_await q->Put(std::make_unique<int>(42));
    EXPECT_TRUE(r.Taken());
}

awaitable<void> takeUnique(Taker<std::unique_ptr<int>> taker, int* out) {
    auto value = co_await taker.Take();
    *out = *value;
}

TEST_F(QueueTest, MoveOnlyValues) {
    auto q = rendezvous::Queue<std::unique_ptr<int>>::Make();
    int got = 0;
    // The argument registers the taker before either coroutine runs, so the put cannot be dropped.
    Spawn(takeUnique(q->RegisterTaker(), &got));
    Run(putUnique(q));
    Drain();
    EXPECT_EQ(got, 42);
}

// Must never get past its Take. The sentinel copy in the frame shows, through its use count,
// whether the frame is still alive.
awaitable<void> waitOn(Taker<int> taker, std::shared_ptr<int> sentinel) {
    int value = co_await taker.Take();
    ADD_FAILURE() << "took " << value << *sentinel;
}

// Holds a registered taker without taking.
awaitable<void> holdTaker(Taker<int> taker, std::shared_ptr<rendezvous::Done> never,
                          std::shared_ptr<int> sentinel) {
    std::minstd_rand rng;
    // Waits on a signal that is not fired, which keeps the frame and the taker in it alive. That
    // registration is what makes putOn wait.
    auto r = co_await rendezvous::Select(rng, rendezvous::Recv(never));
    ADD_FAILURE() << "woke " << r.index() << taker.Id() << *sentinel;
}

awaitable<void> putOn(std::shared_ptr<IntQueue> q, std::shared_ptr<int> sentinel) {
    auto r = co_await q->Put(*sentinel);
    ADD_FAILURE() << "put completed " << r.Taken();
}

// Destroying the context destroys its waiting operations and the coroutines they hold, without
// completing them; the queues are left clean.
TEST(QueueShutdown, DestroyedContextReleasesWaiters) {
    auto sentinel = std::make_shared<int>(1);
    auto taken = IntQueue::Make();
    auto put = IntQueue::Make();
    auto never = rendezvous::Done::Make();
    {
        net::io_context ctx;
        auto ignore = [](std::exception_ptr) {};
        net::co_spawn(ctx, waitOn(taken->RegisterTaker(), sentinel), ignore);
        net::co_spawn(ctx, holdTaker(put->RegisterTaker(), never, sentinel), ignore);
        net::co_spawn(ctx, putOn(put, sentinel), ignore);
        // Runs each coroutine up to its first wait.
        ctx.poll();
        EXPECT_EQ(taken->WaitingTakers(), 1u);
        EXPECT_EQ(put->WaitingPutters(), 1u);
        EXPECT_EQ(never->Waiting(), 1u);
        // One reference is held here and one by each of the three suspended frames.
        EXPECT_EQ(sentinel.use_count(), 4);
    }
    EXPECT_EQ(sentinel.use_count(), 1);
    EXPECT_EQ(never->Waiting(), 0u);
    // The queues outlive the context, so they can be inspected for entries left by the destroyed
    // frames.
    for (auto* q : {taken.get(), put.get()}) {
        EXPECT_EQ(q->WaitingTakers(), 0u);
        EXPECT_EQ(q->WaitingPutters(), 0u);
        EXPECT_EQ(q->RegisteredTakers(), 0u);
    }
}

// A taker (and with it the last reference to its queue) destroyed while its take waits: the
// registration goes with it, and the orphaned take is destroyed with its context.
TEST(QueueShutdown, TakerDestroyedWhileItsTakeWaits) {
    auto sentinel = std::make_shared<int>(1);
    // Optional, so that the test can destroy the context at a chosen point while its locals live
    // on.
    std::optional<net::io_context> ctx(std::in_place);
    auto q = IntQueue::Make();
    std::weak_ptr<IntQueue> weak = q;
    auto taker = q->RegisterTaker();
    // From here the taker holds the remaining reference to the queue.
    q.reset();
    bool called = false;
    // Uses a plain handler instead of a coroutine, so the Taker is not owned by the operation
    // waiting on it and can be destroyed first.
    taker.Take(net::bind_executor(*ctx, [&called, s = sentinel](int) { called = true; }));
    EXPECT_EQ(weak.lock()->WaitingTakers(), 1u);
    taker.Reset();
    EXPECT_TRUE(weak.expired());
    ctx->poll();
    EXPECT_FALSE(called);
    // The handler was not called but still exists, holding its sentinel copy until the context
    // goes.
    EXPECT_EQ(sentinel.use_count(), 2);
    ctx.reset();
    EXPECT_EQ(sentinel.use_count(), 1);
}

}  // namespace
}  // namespace rendezvous_test
