#pragma once

// The process's serving state, as the readiness probe reports it: false from start-up, true once
// a stop has begun. Whatever begins the stop sets it; it is never cleared.

#include <atomic>

namespace setup {

namespace detail {
inline std::atomic<bool> stopping{false};
}  // namespace detail

inline void SetStopping() noexcept {
    detail::stopping.store(true, std::memory_order_relaxed);
}

inline bool Stopping() noexcept {
    return detail::stopping.load(std::memory_order_relaxed);
}

}  // namespace setup
