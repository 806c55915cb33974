#pragma once

// Generators for the random choice a select makes among cases ready at once.

#include <atomic>
#include <cstdint>
#include <random>

namespace rendezvous {

// A small generator for one worker, seeded apart from every other worker's. Keep it in the
// worker's coroutine frame: a coroutine may resume on any thread, so a thread-local generator
// would be shared with whatever else runs on that thread (and GCC 12 may skip a function-local
// thread_local's initialisation after a resumption on another thread).
inline std::minstd_rand NewRandom() {
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    // Spread consecutive seeds so neighbouring workers do not start in step.
    std::uint64_t seed = counter.fetch_add(0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
    return std::minstd_rand(static_cast<std::uint_fast32_t>(seed >> 33));
}

}  // namespace rendezvous
