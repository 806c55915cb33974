#pragma once

// Event counters of the whole process, kept per thread: each thread that counts writes only its
// own slot, with plain relaxed loads and stores (no read-modify-write, no shared cache line), and
// a scrape sums the slots of every thread that ever counted.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace metrics {

enum class Event : std::size_t {
    HandshakesAccepted,        // WebSocket upgrades completed
    HandshakesRefusedToken,    // subscriptions on a token no channel has
    HandshakesRefusedUpgrade,  // subscriptions that were no valid WebSocket upgrade
    Publishes,                 // texts accepted by the publish route
    PublishBytes,
    Deliveries,  // texts handed to a subscriber's socket
    DeliveryBytes,
    CloseRequests,     // channels closed by the close route
    SubscriberCloses,  // subscriber connections closed
    SubscriberTexts,   // text messages received from subscribers
    SubscriberTextBytes,
    AcceptDescriptors,  // accept failed: the process or the system is out of descriptors
    AcceptMemory,       // accept failed: out of memory or buffers
    AcceptAborted,      // accept failed: the connection was gone before it was taken
    AcceptOther,        // accept failed for another reason the listener waits out
    Count
};

inline constexpr std::size_t EventCount = static_cast<std::size_t>(Event::Count);

using Totals = std::array<std::uint64_t, EventCount>;

namespace detail {

// One thread's counts, on cache lines of its own.
struct alignas(64) Slot {
    std::array<std::atomic<std::uint64_t>, EventCount> counts{};
};

// The calling thread's slot, made and listed on its first count.
Slot& NewThreadSlot();

inline thread_local Slot* threadSlot = nullptr;

}  // namespace detail

// Adds N to EVENT's count of the calling thread. Only this thread writes its slot, so a load and
// a store suffice; a scrape may see the count a moment late, never torn.
inline void Add(Event event, std::uint64_t n = 1) noexcept {
    detail::Slot* slot = detail::threadSlot;
    if (slot == nullptr) [[unlikely]] {
        slot = &detail::NewThreadSlot();
    }
    std::atomic<std::uint64_t>& count = slot->counts[static_cast<std::size_t>(event)];
    count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The counts of every thread, summed. Safe from any thread at any time.
Totals Sum();

}  // namespace metrics
