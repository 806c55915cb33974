#include "rendezvous/parkedSelect.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "rendezvous/ownLoop.h"

namespace rendezvous_test {
namespace {

namespace net = boost::asio;
using rendezvous::Done;
using rendezvous::Recv;
using rendezvous::Taker;
using IntQueue = rendezvous::Queue<int>;
using TextFanout = rendezvous::Fanout<std::string>;

// An owner as a connection is one: a fan-out member, a queue's taker and a signal, one wait on
// all three kept in it, each win logged and, while `rearms` lasts, the wait armed again from
// the call.
struct Owner : std::enable_shared_from_this<Owner> {
    Owner(net::io_context& loop, TextFanout& fanout, IntQueue& queue, std::shared_ptr<Done> d)
        : ints(queue.RegisterTaker()), done(std::move(d)), wait(loop) {
        fanout.JoinInto(member);
    }

    void Arm() { wait.Arm(rng, shared_from_this(), Recv(member), Recv(ints), Recv(done)); }

    void won(int index) {
        switch (index) {
            case 0:
                log.push_back("text " + wait.Take<0>());
                break;
            case 1:
                log.push_back("int " + std::to_string(wait.Take<1>()));
                break;
            default:
                log.push_back("done");
                break;
        }
        if (rearms > 0) {
            --rearms;
            Arm();
        }
    }

    std::minstd_rand rng{3};
    rendezvous::FanoutNode<std::string> member;
    Taker<int> ints;
    std::shared_ptr<Done> done;
    std::vector<std::string> log;
    int rearms = 0;
    rendezvous::ParkedSelect<Owner, &Owner::won, std::string, int, rendezvous::Signaled> wait;
};

// The sources every owner made here waits on.
class ParkedSelectTest : public OwnLoop {
public:
    std::shared_ptr<Owner> MakeOwner() {
        return std::make_shared<Owner>(Context(), *texts, *ints, done);
    }
    void Put(int value) {
        ints->Put(value, net::bind_executor(
                             Context(), [](rendezvous::PutResult r) { EXPECT_TRUE(r.Taken()); }));
    }
    void Publish(std::string text, std::optional<std::size_t>* copies = nullptr) {
        texts->Publish(std::move(text), net::bind_executor(Context(), [copies](std::size_t n) {
                           if (copies != nullptr) {
                               *copies = n;
                           }
                       }));
    }

    // Nothing of an ended wait is left on the queue or the signal, and it holds no owner.
    void ExpectNothingHeld(const std::shared_ptr<Owner>& owner) const {
        EXPECT_EQ(ints->WaitingTakers(), 0u);
        EXPECT_EQ(done->Waiting(), 0u);
        EXPECT_EQ(owner.use_count(), 1);
    }

    std::shared_ptr<TextFanout> texts = TextFanout::Make();
    std::shared_ptr<IntQueue> ints = IntQueue::Make();
    std::shared_ptr<Done> done = Done::Make();
};

// Each kind of source wins an armed wait, woken after the arm or ready before it; the call
// always comes through the loop, never from inside Arm.
TEST_F(ParkedSelectTest, EachSourceWinsAndTheCallComesThroughTheLoop) {
    struct Case {
        std::string_view name;
        void (*wake)(ParkedSelectTest&);
        std::string expected;
    };
    const Case cases[] = {
        {"fan-out", [](ParkedSelectTest& t) { t.Publish("hello"); }, "text hello"},
        {"queue", [](ParkedSelectTest& t) { t.Put(4); }, "int 4"},
        {"signal", [](ParkedSelectTest& t) { t.done->Fire(); }, "done"},
    };
    for (const auto& c : cases) {
        for (bool readyFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (readyFirst ? ", ready before the arm" : ""));
            texts = TextFanout::Make();
            ints = IntQueue::Make();
            done = Done::Make();
            auto owner = MakeOwner();
            if (readyFirst) {
                c.wake(*this);
                Drain();
            }
            owner->Arm();
            EXPECT_TRUE(owner->log.empty());
            if (!readyFirst) {
                Drain();
                EXPECT_TRUE(owner->log.empty());
                c.wake(*this);
            }
            Drain();
            EXPECT_EQ(owner->log, std::vector<std::string>{c.expected});
            ExpectNothingHeld(owner);
        }
    }
}

// Armed again from its call, the wait takes every value once, each source's in its order.
TEST_F(ParkedSelectTest, ArmedAgainFromItsCallTakesEveryValueOnceInOrder) {
    auto owner = MakeOwner();
    owner->rearms = 5;
    owner->Arm();
    Publish("a");
    Publish("b");
    Drain();
    Put(1);
    Publish("c");
    Drain();
    Put(2);
    Drain();
    std::vector<std::string> fanned;
    std::vector<std::string> queued;
    for (const auto& entry : owner->log) {
        (entry.starts_with("text") ? fanned : queued).push_back(entry);
    }
    EXPECT_EQ(fanned, (std::vector<std::string>{"text a", "text b", "text c"}));
    EXPECT_EQ(queued, (std::vector<std::string>{"int 1", "int 2"}));
    EXPECT_EQ(owner->rearms, 0);
    // The last call armed it once more: the owner is held until it is taken back.
    EXPECT_EQ(owner.use_count(), 2);
    EXPECT_TRUE(owner->wait.Disarm());
    ExpectNothingHeld(owner);
}

// A fan-out hands each member its own copy: a value moved into the first member's wait would
// reach the second one empty.
TEST_F(ParkedSelectTest, EveryWaitingMemberOfAFanoutGetsItsOwnCopy) {
    auto first = MakeOwner();
    auto second = MakeOwner();
    first->Arm();
    second->Arm();
    std::optional<std::size_t> copies;
    Publish("shared", &copies);
    Drain();
    EXPECT_EQ(first->log, std::vector<std::string>{"text shared"});
    EXPECT_EQ(second->log, std::vector<std::string>{"text shared"});
    EXPECT_EQ(copies, 2u);
}

// Disarm takes back a wait nothing has won, which later values then pass by; a wait already
// won is not taken back, and its call still comes.
TEST_F(ParkedSelectTest, DisarmTakesBackOnlyAWaitNothingHasWon) {
    auto owner = MakeOwner();
    owner->Arm();
    EXPECT_TRUE(owner->wait.Disarm());
    ExpectNothingHeld(owner);
    EXPECT_FALSE(ints->Offer(7));
    std::optional<std::size_t> copies;
    Publish("unseen", &copies);
    Drain();
    EXPECT_TRUE(owner->log.empty());
    EXPECT_EQ(owner->member.TryTake(), "unseen");  // owed to the member, not to the wait
    Drain();
    EXPECT_EQ(copies, 1u);

    owner->Arm();
    EXPECT_TRUE(ints->Offer(5));
    EXPECT_FALSE(owner->wait.Disarm());
    Drain();
    EXPECT_EQ(owner->log, std::vector<std::string>{"int 5"});
    ExpectNothingHeld(owner);
}

// A waiter on one queue, run by whoever drives its loop.
struct Waiter : std::enable_shared_from_this<Waiter> {
    Waiter(net::io_context& loop, Taker<int> t) : ints(std::move(t)), wait(loop) {}

    void Arm() {
        armed = true;
        wait.Arm(rng, shared_from_this(), Recv(ints));
    }
    bool Disarm() {
        const bool back = wait.Disarm();
        armed = !back;
        return back;
    }
    void won(int) {
        taken.push_back(wait.Take<0>());
        armed = false;
    }

    std::minstd_rand rng{5};
    Taker<int> ints;
    std::vector<int> taken;
    bool armed = false;
    rendezvous::ParkedSelect<Waiter, &Waiter::won, int> wait;
};

// The loop's context going away with the wait on, or with its call posted and unrun, lets go of
// the owner without calling it.
TEST(ParkedSelect, ADestroyedLoopLetsGoOfTheOwnerUncalled) {
    for (bool decided : {false, true}) {
        SCOPED_TRACE(decided ? "call posted" : "waiting");
        auto ints = IntQueue::Make();
        std::weak_ptr<Waiter> gone;
        {
            net::io_context loop;
            auto waiter = std::make_shared<Waiter>(loop, ints->RegisterTaker());
            waiter->Arm();
            if (decided) {
                EXPECT_TRUE(ints->Offer(1));
            }
            gone = waiter;
            waiter.reset();
            EXPECT_FALSE(gone.expired());  // held by its wait
        }
        EXPECT_TRUE(gone.expired());
        EXPECT_EQ(ints->RegisteredTakers(), 0u);
        EXPECT_EQ(ints->WaitingTakers(), 0u);
    }
}

// Puts from other threads race the loop's arms and disarms: every value a put handed over is
// taken exactly once, and a disarm that lost to a put is always followed by the call.
TEST(ParkedSelect, DisarmsRacingPutsFromOtherThreadsLoseNoValue) {
    constexpr int putters = 2;
    constexpr int offersEach = 1 << 24;  // a bound: the putters run until the rounds end
    constexpr int rounds = 20000;
    net::io_context loop;
    auto ints = IntQueue::Make();
    auto waiter = std::make_shared<Waiter>(loop, ints->RegisterTaker());
    std::atomic<bool> stop{false};
    std::vector<std::vector<int>> handed(putters);
    std::vector<std::thread> threads;
    for (int p = 0; p < putters; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < offersEach && !stop.load(); ++i) {
                const int value = p * offersEach + i;
                if (ints->Offer(value)) {
                    handed[p].push_back(value);
                }
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        waiter->Arm();
        if (round % 2 == 1) {
            loop.restart();
            loop.poll();
        }
        if (waiter->armed && !waiter->Disarm()) {
            // The wait keeps no work on the loop: the call may come after the loop ran dry.
            while (waiter->armed && std::chrono::steady_clock::now() < deadline) {
                loop.restart();
                loop.run_one_for(std::chrono::milliseconds(10));
            }
            EXPECT_FALSE(waiter->armed) << "a won wait was never called";
        }
    }
    stop.store(true);
    for (auto& t : threads) {
        t.join();
    }
    loop.restart();
    loop.poll();
    std::multiset<int> expected;
    for (const auto& values : handed) {
        expected.insert(values.begin(), values.end());
    }
    EXPECT_EQ(std::multiset<int>(waiter->taken.begin(), waiter->taken.end()), expected);
    EXPECT_FALSE(waiter->armed);
    EXPECT_EQ(waiter.use_count(), 1);
}

}  // namespace
}  // namespace rendezvous_test
