// The timer wheel: never early, at most one slot late, cancel and reschedule, crowded slots,
// deadlines many turns of the ring away, and the loop's timer driving it.

#include "rendezvous/timerWheel.h"

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using rendezvous::TimerEntry;
using rendezvous::TimerWheel;
using Clock = TimerWheel::Clock;
using namespace std::chrono_literals;

struct Probe : TimerEntry {
    void Expired() override {
        ++fired;
        if (then) {
            then();
        }
    }
    int fired = 0;
    std::function<void()> then;
};

class TimerWheelTest : public ::testing::Test {
protected:
    boost::asio::io_context ctx_;
    TimerWheel wheel_{ctx_.get_executor(), 50ms};
    const Clock::time_point t0_ = Clock::now();
};

TEST_F(TimerWheelTest, FiresNeitherEarlyNorMoreThanOneSlotLate) {
    const Clock::duration offsets[] = {
        0ns,        1ns,         49ms,
        50ms - 1ns, 50ms,        50ms + 1ns,
        125ms,      25s + 600ms, 25s + 601ms /* past one turn of the ring */,
        300s + 7ms,
    };
    for (const auto offset : offsets) {
        SCOPED_TRACE(offset.count());
        TimerWheel wheel(ctx_.get_executor(), 50ms);
        const Clock::time_point start = Clock::now();
        Probe p;
        const Clock::time_point deadline = start + offset;
        wheel.Schedule(p, deadline);
        Clock::time_point now{}, firedAt{};
        p.then = [&] { firedAt = now; };
        // Steps that do not divide the slot, so they land on every phase of it.
        for (now = start; p.fired == 0 && now < deadline + 1s; now += 7ms) {
            wheel.Advance(now);
        }
        ASSERT_EQ(p.fired, 1);
        EXPECT_GE(firedAt, deadline);
        EXPECT_LT(firedAt, deadline + 50ms + 7ms);
        EXPECT_EQ(wheel.Size(), 0u);
        // Once only.
        wheel.Advance(now + 60s);
        EXPECT_EQ(p.fired, 1);
    }
}

TEST_F(TimerWheelTest, CancelledAndDestroyedEntriesNeverFire) {
    Probe kept, cancelled;
    wheel_.Schedule(kept, t0_ + 100ms);
    wheel_.Schedule(cancelled, t0_ + 100ms);
    {
        Probe destroyed;
        wheel_.Schedule(destroyed, t0_ + 100ms);
        EXPECT_EQ(wheel_.Size(), 3u);
    }
    cancelled.Cancel();
    cancelled.Cancel();  // twice is harmless
    EXPECT_FALSE(cancelled.Scheduled());
    EXPECT_EQ(wheel_.Size(), 1u);
    wheel_.Advance(t0_ + 1s);
    EXPECT_EQ(kept.fired, 1);
    EXPECT_EQ(cancelled.fired, 0);
}

TEST_F(TimerWheelTest, RescheduleMovesTheDeadlineBothWays) {
    Probe later, earlier;
    wheel_.Schedule(later, t0_ + 100ms);
    wheel_.Schedule(later, t0_ + 2s);
    wheel_.Schedule(earlier, t0_ + 5s);
    wheel_.Schedule(earlier, t0_ + 200ms);
    EXPECT_EQ(wheel_.Size(), 2u);
    wheel_.Advance(t0_ + 1s);
    EXPECT_EQ(later.fired, 0);
    EXPECT_EQ(earlier.fired, 1);
    EXPECT_EQ(later.Deadline(), t0_ + 2s);
    wheel_.Advance(t0_ + 2s + 50ms);
    EXPECT_EQ(later.fired, 1);
}

// One slot holding many entries, some due, some a turn of the ring later, while the entries
// that fire cancel, reschedule and add others of the same slot.
TEST_F(TimerWheelTest, CrowdedSlotWithEntriesChangingEachOther) {
    constexpr int n = 1000;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < n; ++i) {
        probes.push_back(std::make_unique<Probe>());
        // All in the slot ending at 1 s; every tenth one a whole turn (25.6 s) later.
        const auto deadline =
            t0_ + 950ms + std::chrono::microseconds(i * 49) + (i % 10 == 0 ? 25600ms : 0ms);
        wheel_.Schedule(*probes.back(), deadline);
    }
    Probe added;
    probes[1]->then = [&] { probes[2]->Cancel(); };
    probes[3]->then = [&] {
        probes[3]->then = nullptr;
        wheel_.Schedule(*probes[3], t0_ + 3s);
    };
    probes[4]->then = [&] { wheel_.Schedule(added, t0_ + 1s); };  // a deadline already passed
    wheel_.Advance(t0_ + 1050ms);
    int fired = 0;
    for (int i = 0; i < n; ++i) {
        const int expected = (i % 10 == 0 || i == 2) ? 0 : 1;
        EXPECT_EQ(probes[i]->fired, expected) << i;
        fired += probes[i]->fired;
    }
    EXPECT_EQ(fired, n - n / 10 - 1);
    wheel_.Advance(t0_ + 1100ms);
    EXPECT_EQ(added.fired, 1);
    wheel_.Advance(t0_ + 3050ms);
    EXPECT_EQ(probes[3]->fired, 2);
    wheel_.Advance(t0_ + 26s);
    EXPECT_EQ(probes[0]->fired, 0);
    wheel_.Advance(t0_ + 26700ms);
    for (int i = 0; i < n; i += 10) {
        EXPECT_EQ(probes[i]->fired, 1) << i;
    }
    EXPECT_EQ(wheel_.Size(), 0u);
}

// Deadlines fire by the end of their slot. A ping interval can be ten years; the clock's end must
// not overflow either.
TEST_F(TimerWheelTest, FarDeadlines) {
    Probe tenYears, never;
    const auto far = t0_ + 315360000s;
    wheel_.Schedule(tenYears, far);
    wheel_.Schedule(never, Clock::time_point::max());
    wheel_.Advance(t0_ + 24h);
    wheel_.Advance(far - 1ns);
    EXPECT_EQ(tenYears.fired, 0);
    wheel_.Advance(far + 50ms);
    EXPECT_EQ(tenYears.fired, 1);
    wheel_.Advance(far + 315360000s);
    EXPECT_EQ(never.fired, 0);
    EXPECT_TRUE(never.Scheduled());
}

// The wheel's own timer fires entries while the loop runs, and lets go of those it holds at
// its end.
TEST_F(TimerWheelTest, TimerDrivesTheWheel) {
    std::vector<Clock::time_point> firedAt;
    Probe a, b;
    a.then = [&] { firedAt.push_back(Clock::now()); };
    b.then = a.then;
    const auto da = Clock::now() + 120ms;
    const auto db = Clock::now() + 30ms;
    wheel_.Schedule(a, da);
    wheel_.Schedule(b, db);
    ctx_.run_for(500ms);
    ASSERT_EQ(firedAt.size(), 2u);
    EXPECT_GE(firedAt[0], db);
    EXPECT_GE(firedAt[1], da);
    EXPECT_LT(firedAt[1], da + 200ms);

    Probe left;
    {
        TimerWheel short_lived(ctx_.get_executor(), 10ms);
        short_lived.Schedule(left, Clock::now() + 1h);
    }
    EXPECT_FALSE(left.Scheduled());
    ctx_.restart();
    ctx_.run_for(20ms);
}

}  // namespace
