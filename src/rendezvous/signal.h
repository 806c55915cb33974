#pragma once

// A source without a value: Done, a one-shot signal.

#include <chrono>
#include <memory>
#include <optional>

#include "rendezvous/waiter.h"

namespace rendezvous {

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

namespace detail {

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
