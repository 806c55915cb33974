#include "metrics/counters.h"

#include <memory>
#include <mutex>
#include <vector>

namespace metrics {

namespace {

// Every slot ever made. A thread's counts stay after it ends: they are part of the totals. Both
// are left alive at exit, so a thread still counting then never touches a destroyed object.
std::mutex& slotsMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<std::unique_ptr<detail::Slot>>& slots() {
    static auto* all = new std::vector<std::unique_ptr<detail::Slot>>;
    return *all;
}

}  // namespace

detail::Slot& detail::NewThreadSlot() {
    auto slot = std::make_unique<Slot>();
    Slot* mine = slot.get();
    {
        std::lock_guard hold(slotsMutex());
        slots().push_back(std::move(slot));
    }
    threadSlot = mine;
    return *mine;
}

Totals Sum() {
    Totals totals{};
    std::lock_guard hold(slotsMutex());
    for (const auto& slot : slots()) {
        for (std::size_t i = 0; i < EventCount; ++i) {
            totals[i] += slot->counts[i].load(std::memory_order_relaxed);
        }
    }
    return totals;
}

}  // namespace metrics
