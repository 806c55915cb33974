#include "rendezvous/fanout.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rendezvous/loops.h"
#include "rendezvous/ownLoop.h"
#include "rendezvous/select.h"

namespace rendezvous_test {
namespace {

namespace net = boost::asio;
using net::awaitable;
using rendezvous::Done;
using rendezvous::FanoutMember;
using rendezvous::Recv;
using IntFanout = rendezvous::Fanout<int>;

void rethrow(std::exception_ptr e) {
    if (e) {
        std::rethrow_exception(e);
    }
}

// One loop, driven by the test's own thread.
class FanoutTest : public OwnLoop {
protected:
    void Spawn(awaitable<void> task) { net::co_spawn(loops_.At(0), std::move(task), rethrow); }

    // Publishes value; *copies is set when the publish completes.
    void Publish(const std::shared_ptr<IntFanout>& f, int value,
                 std::optional<std::size_t>* copies) {
        f->Publish(value,
                   net::bind_executor(loops_.At(0), [copies](std::size_t n) { *copies = n; }));
    }
};

// Takes n values through a select, as a push worker does.
awaitable<void> takeN(FanoutMember<int>* member, int n, std::vector<int>* got) {
    std::minstd_rand rng(1);
    for (int i = 0; i < n; ++i) {
        auto r = co_await rendezvous::Select(rng, Recv(*member));
        got->push_back(std::get<0>(r));
    }
}

// A publish goes at once to every waiting member and waits for the busy ones, which take the
// values owed to them oldest first, each once; a publish with no member completes at once.
TEST_F(FanoutTest, EveryMemberTakesEachValueOnceInOrder) {
    auto f = IntFanout::Make();
    std::optional<std::size_t> none;
    Publish(f, 0, &none);
    Drain();
    EXPECT_EQ(none, std::optional<std::size_t>(0));

    auto a = f->Join();
    auto b = f->Join();
    auto busy = f->Join();
    std::vector<int> gotA, gotB;
    Spawn(takeN(&a, 2, &gotA));
    Spawn(takeN(&b, 2, &gotB));
    Drain();
    std::optional<std::size_t> first, second;
    Publish(f, 1, &first);
    Drain();
    EXPECT_EQ(gotA, std::vector<int>{1});
    EXPECT_EQ(gotB, std::vector<int>{1});
    EXPECT_FALSE(first) << "the busy member has no copy yet";
    Publish(f, 2, &second);
    Drain();
    EXPECT_EQ(gotA, (std::vector<int>{1, 2}));

    EXPECT_EQ(busy.TryTake(), std::optional<int>(1));
    Drain();
    EXPECT_EQ(first, std::optional<std::size_t>(3));
    EXPECT_FALSE(second);
    EXPECT_EQ(busy.TryTake(), std::optional<int>(2));
    EXPECT_EQ(busy.TryTake(), std::nullopt) << "each value is taken once";
    Drain();
    EXPECT_EQ(second, std::optional<std::size_t>(3));
}

// The members a publish waits for change while it waits: one that leaves is no longer owed the
// value, one that joins is; with none left it completes with the copies taken so far.
TEST_F(FanoutTest, PublishFollowsMembersJoiningAndLeaving) {
    auto f = IntFanout::Make();
    auto first = f->Join();
    auto second = f->Join();
    std::optional<std::size_t> copies;
    Publish(f, 7, &copies);
    Drain();
    auto late = f->Join();
    EXPECT_EQ(first.TryTake(), std::optional<int>(7));
    second.Reset();
    Drain();
    EXPECT_FALSE(copies) << "the member that joined later is owed the value";
    std::vector<int> got;
    Spawn(takeN(&late, 1, &got));
    Drain();
    EXPECT_EQ(got, std::vector<int>{7});
    EXPECT_EQ(copies, std::optional<std::size_t>(2));

    std::optional<std::size_t> left;
    Publish(f, 8, &left);
    Drain();
    first.Reset();
    late.Reset();
    Drain();
    EXPECT_EQ(left, std::optional<std::size_t>(0));
    EXPECT_EQ(f->Members(), 0u);
}

// Loops on threads of their own: members on every loop, publishers on several, members that
// drain whatever else is owed to them after each wake, as push workers do, and members that join
// and leave while publishes run. Every member that stays gets every value once, each publisher's
// in order; every publish completes.
struct Spread {
    std::shared_ptr<IntFanout> f = IntFanout::Make();
    std::shared_ptr<Done> done = Done::Make();
    std::atomic<int> joined{0};
    std::atomic<int> publishersLeft{0};
    std::atomic<int> shortCopies{0};
};

awaitable<void> member(std::shared_ptr<Spread> run, unsigned seed, std::vector<int>* got) {
    auto m = run->f->Join();
    run->joined.fetch_add(1);
    std::minstd_rand rng(seed);
    for (;;) {
        auto ready = rendezvous::TrySelect(rng, Recv(m), Recv(run->done));
        if (!ready) {
            auto waited = co_await rendezvous::Select(rng, Recv(m), Recv(run->done));
            ready.emplace(std::move(waited));
        }
        if (ready->index() == 1) {
            while (auto more = m.TryTake()) {
                got->push_back(*more);
            }
            co_return;
        }
        got->push_back(std::get<0>(*ready));
        while (auto more = m.TryTake()) {
            got->push_back(*more);
        }
    }
}

// Joins, takes a few values, leaves, and joins again, until the publishers are done.
awaitable<void> churner(std::shared_ptr<Spread> run, unsigned seed) {
    std::minstd_rand rng(seed);
    while (!run->done->Fired()) {
        auto m = run->f->Join();
        for (int i = 0; i < 3; ++i) {
            auto r = co_await rendezvous::Select(rng, Recv(m), Recv(run->done));
            if (r.index() == 1) {
                break;
            }
        }
    }
}

awaitable<void> publisher(std::shared_ptr<Spread> run, int first, int values, std::size_t steady) {
    for (int v = first; v < first + values; ++v) {
        std::size_t copies = co_await run->f->Publish(v);
        if (copies < steady) {
            run->shortCopies.fetch_add(1);
        }
    }
    if (run->publishersLeft.fetch_sub(1) == 1) {
        run->done->Fire();
    }
}

TEST(FanoutLoops, ValuesReachEveryMemberOnceInOrderAcrossLoops) {
    constexpr std::size_t loopCount = 3;
    constexpr int perLoop = 6;
    constexpr int publishers = 4;
    constexpr int values = 300;
    rendezvous::Loops loops(loopCount);
    rendezvous::SetLoops(&loops);
    auto run = std::make_shared<Spread>();
    run->publishersLeft = publishers;
    std::vector<std::vector<int>> got(loopCount * perLoop);
    for (std::size_t l = 0; l < loopCount; ++l) {
        for (int i = 0; i < perLoop; ++i) {
            const std::size_t k = l * perLoop + static_cast<std::size_t>(i);
            net::co_spawn(loops.At(l), member(run, static_cast<unsigned>(k + 1), &got[k]), rethrow);
        }
    }
    std::vector<std::thread> threads;
    for (std::size_t l = 0; l < loopCount; ++l) {
        threads.emplace_back([&loops, l] { loops.Run(l); });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run->joined.load() < static_cast<int>(got.size()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::size_t l = 0; l < loopCount; ++l) {
        net::co_spawn(loops.At(l), churner(run, static_cast<unsigned>(100 + l)), rethrow);
    }
    for (int p = 0; p < publishers; ++p) {
        net::co_spawn(loops.At(static_cast<std::size_t>(p) % loopCount),
                      publisher(run, p * 1000, values, got.size()), rethrow);
    }
    while (!(run->done->Fired() && run->f->Members() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::size_t l = 0; l < loopCount; ++l) {
        loops.At(l).stop();
    }
    for (auto& t : threads) {
        t.join();
    }
    rendezvous::SetLoops(nullptr);
    ASSERT_TRUE(run->done->Fired()) << "a publish never completed";
    EXPECT_EQ(run->shortCopies.load(), 0) << "a member that stayed missed a value";
    for (std::size_t k = 0; k < got.size(); ++k) {
        std::map<int, int> last;  // publisher -> last value seen
        std::set<int> seen;
        for (int v : got[k]) {
            EXPECT_TRUE(seen.insert(v).second) << "member " << k << " got " << v << " twice";
            auto [it, fresh] = last.try_emplace(v / 1000, v);
            if (!fresh) {
                EXPECT_LT(it->second, v) << "member " << k << ": out of order";
                it->second = v;
            }
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(publishers * values)) << "member " << k;
    }
}

}  // namespace
}  // namespace rendezvous_test
