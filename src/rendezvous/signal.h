#pragma once

// Sources without values: Done, a one-shot signal, and Ticker, a one-slot periodic source.

#include <chrono>
#include <memory>
#include <optional>

#include "rendezvous/timerWheel.h"
#include "rendezvous/waiter.h"

namespace rendezvous {

// What a select receives from a Ticker.
struct Tick {};
// What a select receives from a Done.
struct Signaled {};

namespace detail {

// Waiters plus a ready flag. A latching source stays ready once raised and wakes every waiter;
// a non-latching one hands each raise to one waiter, or keeps it pending (one slot) when none
// waits.
class SignalSource : public Source {
public:
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    Outcome Attempt(TakeNode& node);
    // Consumes a pending raise (a latching source stays ready) without waiting.
    bool TryTake();
    std::size_t Waiting() const;

protected:
    explicit SignalSource(bool latch) : latch_(latch) {}
    // Unlinks whatever still waits; those operations never complete through this source.
    ~SignalSource();

    void Raise();
    // After Stop the source never becomes ready again; a pending raise is discarded.
    void StopRaising();
    bool Ready() const;
    bool StoppedRaising() const;

private:
    const bool latch_;
    bool ready_ = false;
    bool stopped_ = false;
    List waiters_;
};

}  // namespace detail

// A one-shot signal, shared through std::shared_ptr. Fire wakes every waiter; waits that start
// later complete at once.
class Done : public detail::SignalSource {
public:
    Done() : SignalSource(true) {}
    static std::shared_ptr<Done> Make() { return std::make_shared<Done>(); }

    void Fire() { Raise(); }
    bool Fired() const { return Ready(); }
};

// Drives a Ticker; Stop releases whatever it holds (a timer) and is called once.
class TickClock {
public:
    virtual ~TickClock() = default;
    virtual void Stop() = 0;
};

// A periodic source that keeps at most one pending tick: ticks that arrive while one is pending
// are dropped. A Ticker made directly ticks only when Fire is called (tests drive it by hand);
// StartTicker attaches a clock on a timer wheel.
class Ticker : public detail::SignalSource {
public:
    Ticker() : SignalSource(false) {}
    ~Ticker();

    // One tick: to the first waiter, else into the slot when it is empty. No effect once stopped.
    void Fire() { Raise(); }
    // Stops for good: the clock is released and a pending tick discarded; never fires again.
    void Stop();
    bool Stopped() const;
    bool Pending() const { return Ready(); }

    // Gives the ticker the clock that fires it; a stopped ticker stops the clock at once.
    void AttachClock(std::unique_ptr<TickClock> clock);

private:
    std::mutex clockMutex_;
    std::unique_ptr<TickClock> clock_;  // guarded by clockMutex_
};

// A ticker fired every period from an entry of wheel, the first time one period from now;
// periods missed while the wheel's thread was busy are skipped. Made, stopped and dropped on
// the wheel's thread.
std::shared_ptr<Ticker> StartTicker(TimerWheel& wheel, std::chrono::steady_clock::duration period);

namespace detail {

struct TickCase {
    using Value = Tick;
    static Tick Extract(void*) { return {}; }
    Outcome Attempt(TakeNode& node) const { return source->Attempt(node); }
    std::optional<Tick> Poll() const {
        return source->TryTake() ? std::optional<Tick>(Tick{}) : std::nullopt;
    }

    Ticker* source;
};

struct DoneCase {
    using Value = Signaled;
    static Signaled Extract(void*) { return {}; }
    Outcome Attempt(TakeNode& node) const { return source->Attempt(node); }
    std::optional<Signaled> Poll() const {
        return source->TryTake() ? std::optional<Signaled>(Signaled{}) : std::nullopt;
    }

    Done* source;
};

}  // namespace detail
}  // namespace rendezvous
