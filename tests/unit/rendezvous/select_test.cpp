/*
 * Drives Select and TrySelect, which wait on or poll several sources at once: takers of queues and
 * Done signals. A test parks a select, or makes sources ready first, then checks which case won by
 * the index of the result, which follows argument order. It also checks that the losing cases
 * leave no waiter behind on their sources. The random generator passed in decides among cases that
 * are ready together, and one test counts wins to show that the choice is even. The last test
 * alternates two coroutines over many rounds to expose waiters that pile up.
 */
#include "rendezvous/select.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rendezvous/loop.h"

namespace rendezvous_test {
namespace {

using rendezvous::Done;
using rendezvous::Recv;
using rendezvous::Select;
using rendezvous::Taker;
using IntQueue = rendezvous::Queue<int>;
using TextQueue = rendezvous::Queue<std::string>;

using SelectTest = Loop;

// Waits once on an int queue, a text queue and a done signal; logs which case won.
awaitable<void> selectOnce(Taker<int>* ints, Taker<std::string>* texts, std::shared_ptr<Done> done,
                           std::vector<std::string>* log) {
    // Select needs a generator even where at most one case is ready and the seed cannot change the
    // outcome.
    std::minstd_rand rng(7);
    // The argument order fixes the indices: 0 for ints, 1 for texts, 2 for done. The switch below
    // depends on it.
    auto r = co_await Select(rng, Recv(*ints), Recv(*texts), Recv(done));
    switch (r.index()) {
        case 0:
            log->push_back("int " + std::to_string(std::get<0>(r)));
            break;
        case 1:
            log->push_back("text " + std::get<1>(r));
            break;
        default:
            log->push_back("done");
            break;
    }
}

awaitable<void> putText(std::shared_ptr<TextQueue> q, std::string text) {
    auto r = co_await q->Put(std::move(text));
    // Holds only while the queue has a registered taker; Sources keeps one for its whole lifetime.
    EXPECT_TRUE(r.Taken());
}

// The takers must stay declared after the queues, because members are initialized in declaration
// order and the takers register on them. Selects borrow the takers by pointer, so a Sources has to
// outlive the selects using it.
struct Sources {
    std::shared_ptr<IntQueue> ints = IntQueue::Make();
    std::shared_ptr<TextQueue> texts = TextQueue::Make();
    std::shared_ptr<Done> done = Done::Make();
    Taker<int> intTaker = ints->RegisterTaker();
    Taker<std::string> textTaker = texts->RegisterTaker();

    // Nothing of a finished select is left on any source.
    void ExpectNoWaiters() const {
        EXPECT_EQ(ints->WaitingTakers(), 0u);
        EXPECT_EQ(texts->WaitingTakers(), 0u);
        EXPECT_EQ(done->Waiting(), 0u);
    }
};

TEST_F(SelectTest, EachKindOfCaseWakesAWaitingSelect) {
    struct Case {
        std::string_view name;
        // A plain function pointer, so the lambdas in the table cannot capture; what they need
        // comes in as arguments.
        void (*wake)(Sources&, Loop&);
        std::string expected;
    };
    const Case cases[] = {
        {"int queue", [](Sources& s, Loop&) { EXPECT_TRUE(s.ints->Offer(4)); }, "int 4"},
        {"text queue", [](Sources& s, Loop& loop) { loop.Spawn(putText(s.texts, "hello")); },
         "text hello"},
        {"done", [](Sources& s, Loop&) { s.done->Fire(); }, "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New sources for each case, since a Done that has fired stays ready and would win later
        // selects.
        Sources s;
        log_.clear();
        Spawn(selectOnce(&s.intTaker, &s.textTaker, s.done, &log_));
        Drain();
        // The select waits on its sources at the same time, before any of them is ready.
        EXPECT_EQ(s.ints->WaitingTakers(), 1u);
        EXPECT_EQ(s.done->Waiting(), 1u);
        c.wake(s, *this);
        Drain();
        EXPECT_EQ(log_, std::vector<std::string>{c.expected});
        // The winner took its own waiter away, and the two losing cases were withdrawn too.
        s.ExpectNoWaiters();
    }
}

TEST_F(SelectTest, ReadyCaseWinsWithoutWaiting) {
    Sources s;
    Spawn(putText(s.texts, "early"));
    Drain();
    // The put has to be parked before the select starts; otherwise the test would exercise the
    // waiting path instead.
    ASSERT_EQ(s.texts->WaitingPutters(), 1u);
    Run(selectOnce(&s.intTaker, &s.textTaker, s.done, &log_));
    EXPECT_EQ(log_, std::vector<std::string>{"text early"});
    s.ExpectNoWaiters();
}

// TrySelect takes what is ready at once, consumes it as Select would, and never registers.
TEST_F(SelectTest, TrySelectTakesOnlyWhatIsReady) {
    Sources s;
    std::minstd_rand rng(3);
    // Each call is one attempt that returns an empty optional when nothing is ready.
    auto poll = [&] {
        return rendezvous::TrySelect(rng, Recv(s.intTaker), Recv(s.textTaker), Recv(s.done));
    };
    EXPECT_FALSE(poll().has_value());
    s.ExpectNoWaiters();

    Spawn(putText(s.texts, "early"));
    Drain();
    std::vector<std::size_t> won;
    // Three attempts against one parked put: one must win with index 1 and the other two must come
    // back empty, which leaves won as {1}.
    for (int i = 0; i < 3; ++i) {
        if (auto r = poll()) {
            won.push_back(r->index());
            if (r->index() == 1) {
                EXPECT_EQ(std::get<1>(*r), "early");
            }
        }
    }
    std::sort(won.begin(), won.end());
    EXPECT_EQ(won, (std::vector<std::size_t>{1})) << "the put, once";
    // Lets putText resume after its value was taken, so that its own check runs.
    Drain();
    EXPECT_EQ(s.texts->WaitingPutters(), 0u);

    s.done->Fire();
    EXPECT_EQ(poll()->index(), 2u);
    EXPECT_EQ(poll()->index(), 2u) << "a fired Done stays ready";
    s.ExpectNoWaiters();
}

// With a single case the index is 0, so a wake logs "woke 0".
awaitable<void> takeSignal(std::shared_ptr<Done> done, std::vector<std::string>* log) {
    std::minstd_rand rng;
    auto r = co_await Select(rng, Recv(done));
    log->push_back("woke " + std::to_string(r.index()));
}

TEST_F(SelectTest, DoneWakesEveryWaiterAndLaterWaitsCompleteAtOnce) {
    auto done = Done::Make();
    Spawn(takeSignal(done, &log_));
    Spawn(takeSignal(done, &log_));
    Drain();
    EXPECT_EQ(done->Waiting(), 2u);
    EXPECT_FALSE(done->Fired());
    done->Fire();
    // A second Fire() has no further effect: the two waiters still log one entry each.
    done->Fire();
    EXPECT_TRUE(done->Fired());
    Drain();
    EXPECT_EQ(log_, (std::vector<std::string>{"woke 0", "woke 0"}));
    // Starts after the signal fired, so it must finish without another Fire().
    Run(takeSignal(done, &log_));
    EXPECT_EQ(log_.size(), 3u);
    EXPECT_EQ(done->Waiting(), 0u);
}

using Dones = std::array<std::shared_ptr<Done>, 5>;

// Selects rounds times over the first two or all five signals, counting wins per case.
awaitable<void> countWins(std::mt19937* rng, Dones d, bool five, int rounds,
                          std::array<int, 5>* wins) {
    // One generator is shared by the rounds, so each choice continues its sequence instead of
    // repeating the first draw.
    for (int i = 0; i < rounds; ++i) {
        std::size_t index = 0;
        // The number of cases is fixed at compile time by the argument list, hence two separate
        // calls.
        if (five) {
            auto r =
                co_await Select(*rng, Recv(d[0]), Recv(d[1]), Recv(d[2]), Recv(d[3]), Recv(d[4]));
            index = r.index();
        } else {
            auto r = co_await Select(*rng, Recv(d[0]), Recv(d[1]));
            index = r.index();
        }
        ++(*wins)[index];
    }
}

// With several cases ready, the winner is uniform among them whatever their positions.
TEST_F(SelectTest, ReadyCasesWinEquallyOften) {
    struct Case {
        std::string_view name;
        std::vector<int> ready;
    };
    const Case cases[] = {
        {"both of two", {0, 1}},
        {"first and last of five", {0, 4}},
        {"two neighbours of five", {1, 2}},
        {"three of five", {0, 2, 3}},
    };
    constexpr int rounds = 10'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dones dones;
        for (auto& d : dones) {
            d = Done::Make();
        }
        // Fired signals are not used up by winning, so each round sees the same set of ready
        // cases.
        for (int i : c.ready) {
            dones[i]->Fire();
        }
        std::array<int, 5> wins{};
        std::mt19937 rng(12345);
        // The name decides between two and five cases, so renaming the first entry here or in the
        // table changes what is run.
        Run(countWins(&rng, dones, c.name != "both of two", rounds, &wins));
        // The even share is 5000 wins for two ready cases and 3333 for three. The tolerance of a
        // tenth allows 500 and 333 wins either way.
        int share = rounds / static_cast<int>(c.ready.size());
        for (int i = 0; i < 5; ++i) {
            bool ready = std::find(c.ready.begin(), c.ready.end(), i) != c.ready.end();
            if (ready) {
                EXPECT_NEAR(wins[i], share, share / 10) << "case " << i;
            } else {
                // A signal that did not fire must not win even once.
                EXPECT_EQ(wins[i], 0) << "case " << i;
            }
            EXPECT_EQ(dones[i]->Waiting(), 0u);
        }
    }
}

// An idle loop: each round waits on a queue that never gets a value, and is woken alternately by
// a second queue and by a third that it answers on a fourth. Nothing may pile up on any source.
awaitable<void> idleSelector(Taker<int> never, Taker<int> wake, Taker<int> offered,
                             std::shared_ptr<IntQueue> ack, int rounds, int* seen) {
    std::minstd_rand rng(1);
    for (int i = 0; i < rounds; ++i) {
        auto r = co_await Select(rng, Recv(never), Recv(wake), Recv(offered));
        // Index 2 is the offered queue, whose driver waits for an answer. Both loops advance one
        // step per round, so i is the same number on both sides.
        if (r.index() == 2) {
            auto put = co_await ack->Put(i);
            EXPECT_TRUE(put.Taken());
        }
        ++*seen;
    }
}

// Even rounds only wake the selector; odd rounds also wait for the answer. In round 3 it puts 3 on
// offer, the selector puts its own 3 on ack, and got is 3. Awaiting each put keeps the loops in
// step, so wake and offer do not compete in one select.
awaitable<void> idleDriver(std::shared_ptr<IntQueue> wake, std::shared_ptr<IntQueue> offer,
                           Taker<int> ack, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            auto r = co_await wake->Put(i);
            EXPECT_TRUE(r.Taken());
        } else {
            auto r = co_await offer->Put(i);
            EXPECT_TRUE(r.Taken());
            int got = co_await ack.Take();
            EXPECT_EQ(got, i);
        }
    }
}

TEST_F(SelectTest, IdleRoundsLeaveNoRegistrationBehind) {
    constexpr int rounds = 100'000;
    auto never = IntQueue::Make();
    auto wake = IntQueue::Make();
    auto ack = IntQueue::Make();
    auto offer = IntQueue::Make();
    int seen = 0;
    Spawn(idleSelector(never->RegisterTaker(), wake->RegisterTaker(), offer->RegisterTaker(), ack,
                       rounds, &seen));
    // The limit is raised from the default 20 seconds because of the 100,000 rounds.
    Run(idleDriver(wake, offer, ack->RegisterTaker(), rounds), std::chrono::seconds(100));
    // The driver may finish before the selector has resumed from its last put and counted that
    // round.
    Drain();
    EXPECT_EQ(seen, rounds);
    for (auto* q : {never.get(), wake.get(), ack.get(), offer.get()}) {
        EXPECT_EQ(q->WaitingTakers(), 0u);
        EXPECT_EQ(q->WaitingPutters(), 0u);
        // The takers were passed by value, so their registrations ended with the two coroutines.
        EXPECT_EQ(q->RegisteredTakers(), 0u);
    }
}

}  // namespace
}  // namespace rendezvous_test
