// Many putters and many selecting takers on one io_context run by several threads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rendezvous/select.h"

namespace rendezvous_test {
namespace {

namespace net = boost::asio;
using net::awaitable;
using rendezvous::Done;
using rendezvous::Recv;
using rendezvous::Select;
using rendezvous::Taker;
using IntQueue = rendezvous::Queue<int>;

// Also given to the io_context as its concurrency hint, so the two stay equal.
constexpr int threadCount = 4;

// Runs ctx on threadCount threads until it runs out of work; fails after a minute.
void runThreads(net::io_context& ctx) {
    std::mutex mutex;
    std::condition_variable finishedCv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // Returns false only if finished is still false after the 60 seconds; the predicate also
        // covers spurious wakeups.
        if (!finishedCv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
            ADD_FAILURE() << "stress run timed out";
            // Makes run() return on the worker threads, so the joins below do not hang on a stuck
            // run.
            ctx.stop();
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&ctx] { ctx.run(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    {
        // Set under the mutex so the change cannot fall between the watchdog's check and its going
        // to sleep, which would lose the notification.
        std::lock_guard lock(mutex);
        finished = true;
    }
    finishedCv.notify_one();
    watchdog.join();
}

// Completion handler for the coroutines. An exception leaves run() on a worker thread that does
// not catch it, which ends the process instead of passing unnoticed.
void rethrow(std::exception_ptr e) {
    if (e) {
        std::rethrow_exception(e);
    }
}

struct Shared {
    std::shared_ptr<IntQueue> a = IntQueue::Make();
    std::shared_ptr<IntQueue> b = IntQueue::Make();
    std::shared_ptr<Done> done = Done::Make();
    // Atomic because the putters run on different strands and may update the counters at the same
    // time.
    std::atomic<int> puttersLeft{0};
    std::atomic<int> notTaken{0};
};

awaitable<void> putter(std::shared_ptr<Shared> s, std::shared_ptr<IntQueue> q, int first,
                       int count) {
    for (int v = first; v < first + count; ++v) {
        auto r = co_await q->Put(v);
        if (!r.Taken()) {
            ++s->notTaken;
        }
    }
    // The decrement and the test are one atomic step, so exactly one putter sees 0. By then each
    // put has completed, so no value is still waiting when done fires.
    if (--s->puttersLeft == 0) {
        s->done->Fire();
    }
}

// Takes from both queues until done fires; every value taken is recorded in got. A taker leaves
// only after done, so the puts never run out of takers.
awaitable<void> selector(std::shared_ptr<Shared> s, Taker<int> ta, Taker<int> tb, unsigned seed,
                         std::vector<int>* got) {
    std::minstd_rand rng(seed);
    for (;;) {
        auto r = co_await Select(rng, Recv(ta), Recv(tb), Recv(s->done));
        if (r.index() == 2) {
            co_return;
        }
        // No lock is needed: each selector has its own vector, which the test reads after the
        // threads are joined.
        got->push_back(r.index() == 0 ? std::get<0>(r) : std::get<1>(r));
    }
}

TEST(Stress, EveryValueIsTakenExactlyOnce) {
    constexpr int putters = 8;
    constexpr int perPutter = 3'000;
    constexpr int selectors = 8;
    net::io_context ctx(threadCount);
    auto s = std::make_shared<Shared>();
    // Set before any putter can run, or the count would not reach 0 at the last one.
    s->puttersLeft = putters;
    // Sized up front, because the selectors keep pointers to its elements.
    std::vector<std::vector<int>> got(selectors);
    for (int i = 0; i < selectors; ++i) {
        // The takers register while the arguments are evaluated, before any thread runs, so the
        // first puts already find one. A strand per coroutine keeps its own steps in sequence
        // while different coroutines run in parallel.
        net::co_spawn(net::make_strand(ctx),
                      selector(s, s->a->RegisterTaker(), s->b->RegisterTaker(), i + 1, &got[i]),
                      rethrow);
    }
    // Putter p covers its own range of 3000 values: putter 2 puts 6000 to 8999 on a. Together the
    // ranges give 0 to 23999 without gaps or overlaps.
    for (int p = 0; p < putters; ++p) {
        net::co_spawn(net::make_strand(ctx),
                      putter(s, p % 2 == 0 ? s->a : s->b, p * perPutter, perPutter), rethrow);
    }
    runThreads(ctx);

    EXPECT_EQ(s->notTaken, 0);
    std::vector<int> all;
    for (const auto& g : got) {
        all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    // Stops the test on a wrong count, which also keeps the indexing below in range.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(putters * perPutter));
    for (int i = 0; i < putters * perPutter; ++i) {
        ASSERT_EQ(all[i], i) << "a value lost or taken twice";
    }
    for (auto* q : {s->a.get(), s->b.get()}) {
        EXPECT_EQ(q->WaitingTakers(), 0u);
        EXPECT_EQ(q->WaitingPutters(), 0u);
        EXPECT_EQ(q->RegisteredTakers(), 0u);
    }
}

}  // namespace
}  // namespace rendezvous_test
