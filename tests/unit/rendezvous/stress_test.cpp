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

constexpr int threadCount = 4;

// Runs ctx on threadCount threads until it runs out of work; fails after a minute.
void runThreads(net::io_context& ctx) {
    std::mutex mutex;
    std::condition_variable finishedCv;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finishedCv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
            ADD_FAILURE() << "stress run timed out";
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
        std::lock_guard lock(mutex);
        finished = true;
    }
    finishedCv.notify_one();
    watchdog.join();
}

void rethrow(std::exception_ptr e) {
    if (e) {
        std::rethrow_exception(e);
    }
}

struct Shared {
    std::shared_ptr<IntQueue> a = IntQueue::Make();
    std::shared_ptr<IntQueue> b = IntQueue::Make();
    std::shared_ptr<Done> done = Done::Make();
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
        got->push_back(r.index() == 0 ? std::get<0>(r) : std::get<1>(r));
    }
}

TEST(Stress, EveryValueIsTakenExactlyOnce) {
    constexpr int putters = 8;
    constexpr int perPutter = 3'000;
    constexpr int selectors = 8;
    net::io_context ctx(threadCount);
    auto s = std::make_shared<Shared>();
    s->puttersLeft = putters;
    std::vector<std::vector<int>> got(selectors);
    for (int i = 0; i < selectors; ++i) {
        net::co_spawn(net::make_strand(ctx),
                      selector(s, s->a->RegisterTaker(), s->b->RegisterTaker(), i + 1, &got[i]),
                      rethrow);
    }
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

// A publisher hands each value to every taker once, while the takers keep coming back for more
// and the queue is shared with a stream of plain Offers nobody has to take.
struct Fanout {
    std::shared_ptr<IntQueue> q = IntQueue::Make();
    std::shared_ptr<Done> done = Done::Make();
    std::atomic<int> dropped{0};
};

awaitable<void> publisher(std::shared_ptr<Fanout> f, int values, int takers) {
    for (int v = 0; v < values; ++v) {
        auto r = co_await f->q->PutAll(v);
        if (r.copies != static_cast<std::size_t>(takers)) {
            ++f->dropped;
        }
    }
    f->done->Fire();
}

// Offers a value nobody has to take, as long as the publisher runs.
awaitable<void> offerer(std::shared_ptr<Fanout> f) {
    while (!f->done->Fired()) {
        f->q->Offer(-1);
        auto executor = co_await net::this_coro::executor;
        co_await net::post(executor, net::use_awaitable);
    }
}

awaitable<void> subscriber(std::shared_ptr<Fanout> f, Taker<int> taker, unsigned seed,
                           std::vector<int>* got) {
    std::minstd_rand rng(seed);
    for (;;) {
        auto r = co_await Select(rng, Recv(taker), Recv(f->done));
        if (r.index() == 1) {
            co_return;
        }
        got->push_back(std::get<0>(r));
    }
}

TEST(Stress, BroadcastsReachSelectingTakersOnceBesideOffers) {
    constexpr int values = 500;
    constexpr int takers = 8;
    net::io_context ctx(threadCount);
    auto f = std::make_shared<Fanout>();
    std::vector<std::vector<int>> got(takers);
    for (int i = 0; i < takers; ++i) {
        net::co_spawn(net::make_strand(ctx), subscriber(f, f->q->RegisterTaker(), i + 1, &got[i]),
                      rethrow);
    }
    net::co_spawn(net::make_strand(ctx), publisher(f, values, takers), rethrow);
    net::co_spawn(net::make_strand(ctx), offerer(f), rethrow);
    runThreads(ctx);

    EXPECT_EQ(f->dropped, 0);
    std::vector<int> expected(values);
    std::iota(expected.begin(), expected.end(), 0);
    for (int i = 0; i < takers; ++i) {
        std::vector<int> sorted = got[i];
        std::erase(sorted, -1);  // offered
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, expected) << "taker " << i;
    }
}

// Several broadcasters at once, and takers that drain whatever else waits for them after each
// wake, as the push workers do: every taker gets every value once, each broadcaster's in order.
awaitable<void> broadcaster(std::shared_ptr<Fanout> f, int first, int values, int takers,
                            std::atomic<int>* finished, int broadcasters) {
    for (int v = first; v < first + values; ++v) {
        auto r = co_await f->q->PutAll(v);
        EXPECT_EQ(r.copies, static_cast<std::size_t>(takers));
    }
    if (finished->fetch_add(1) + 1 == broadcasters) {
        f->done->Fire();
    }
}

awaitable<void> drainingSubscriber(std::shared_ptr<Fanout> f, Taker<int> taker, unsigned seed,
                                   std::vector<int>* got) {
    std::minstd_rand rng(seed);
    for (;;) {
        auto ready = rendezvous::TrySelect(rng, Recv(taker), Recv(f->done));
        if (!ready) {
            auto waited = co_await Select(rng, Recv(taker), Recv(f->done));
            ready.emplace(std::move(waited));
        }
        if (ready->index() == 1) {
            while (auto more = taker.TryTake()) {  // broadcasts still owed to this taker
                got->push_back(*more);
            }
            co_return;
        }
        got->push_back(std::get<0>(*ready));
        while (auto more = taker.TryTake()) {
            got->push_back(*more);
        }
    }
}

TEST(Stress, BroadcastsReachEveryTakerOnceInOrder) {
    constexpr int values = 300;
    constexpr int takers = 32;
    constexpr int broadcasters = 4;
    net::io_context ctx(threadCount);
    auto f = std::make_shared<Fanout>();
    std::vector<std::vector<int>> got(takers);
    for (int i = 0; i < takers; ++i) {
        net::co_spawn(net::make_strand(ctx),
                      drainingSubscriber(f, f->q->RegisterTaker(), i + 1, &got[i]), rethrow);
    }
    std::atomic<int> finished{0};
    for (int b = 0; b < broadcasters; ++b) {
        net::co_spawn(net::make_strand(ctx),
                      broadcaster(f, b * 1000, values, takers, &finished, broadcasters), rethrow);
    }
    net::co_spawn(net::make_strand(ctx), offerer(f), rethrow);
    runThreads(ctx);

    for (int i = 0; i < takers; ++i) {
        std::vector<int> mine = got[i];
        std::erase(mine, -1);  // offered
        for (int b = 0; b < broadcasters; ++b) {
            std::vector<int> from;
            std::copy_if(mine.begin(), mine.end(), std::back_inserter(from),
                         [b](int v) { return v / 1000 == b; });
            std::vector<int> expected(values);
            std::iota(expected.begin(), expected.end(), b * 1000);
            EXPECT_EQ(from, expected) << "taker " << i << ", broadcaster " << b;
        }
    }
    EXPECT_EQ(f->q->WaitingPutters(), 0u);
}

// Takers leave while broadcasts wait for them: every broadcast ends, and no taker gets a value
// twice.
awaitable<void> leaver(Taker<int> taker, int takes, std::vector<int>* got) {
    for (int i = 0; i < takes; ++i) {
        int v = co_await taker.Take();
        got->push_back(v);
    }
}

TEST(Stress, PutsEndWhenTakersLeave) {
    constexpr int values = 300;
    constexpr int takers = 8;
    net::io_context ctx(threadCount);
    auto f = std::make_shared<Fanout>();
    std::vector<std::vector<int>> got(takers);
    for (int i = 0; i < takers; ++i) {
        net::co_spawn(net::make_strand(ctx),
                      leaver(f->q->RegisterTaker(), values * (i + 1) / takers, &got[i]), rethrow);
    }
    net::co_spawn(net::make_strand(ctx), publisher(f, values, takers), rethrow);
    runThreads(ctx);

    for (int i = 0; i < takers; ++i) {
        std::set<int> unique(got[i].begin(), got[i].end());
        EXPECT_EQ(unique.size(), got[i].size()) << "taker " << i;
    }
    EXPECT_EQ(f->q->WaitingPutters(), 0u);
    EXPECT_EQ(f->q->RegisteredTakers(), 0u);
}

}  // namespace
}  // namespace rendezvous_test
