#pragma once

// A source without a value: Done, a one-shot signal.

#include <chrono>
#include <memory>
#include <optional>

#include "rendezvous/waiter.h"

namespace rendezvous {

// What a select receives from a Done.
struct Signaled {};

// A one-shot signal, shared through std::shared_ptr. Fire wakes every waiter; waits that start
// later complete at once.
class Done : public detail::Source {
public:
    Done() = default;
    Done(const Done&) = delete;
    Done& operator=(const Done&) = delete;
    // Unlinks whatever still waits; those operations never complete through this signal.
    ~Done();

    static std::shared_ptr<Done> Make() { return std::make_shared<Done>(); }

    void Fire();
    bool Fired() const;

    detail::Outcome Attempt(detail::TakeNode& node);
    std::size_t Waiting() const;

private:
    bool fired_ = false;
    detail::List waiters_;
};

namespace detail {

struct DoneCase {
    using Value = Signaled;
    static Signaled Extract(void*) { return {}; }
    Outcome Attempt(TakeNode& node) const { return source->Attempt(node); }
    std::optional<Signaled> Poll() const {
        return source->Fired() ? std::optional<Signaled>(Signaled{}) : std::nullopt;
    }

    Done* source;
};

}  // namespace detail
}  // namespace rendezvous
