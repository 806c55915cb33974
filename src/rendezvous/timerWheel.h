#pragma once

// TimerWheel: the deadlines of one loop's connections (pings, read and write deadlines) on one
// steady timer.
//
// Time is cut into slots of a fixed length (at most 100 ms) from the wheel's origin; an entry
// waits in the slot of the first slot boundary at or after its deadline, the slots forming a
// ring. The loop's one timer wakes at the next boundary whose slot holds entries; there every
// entry whose deadline has passed fires, and an entry due in a later turn of the ring stays. So
// an entry never fires before its deadline and at most one slot after it, and a deadline any
// distance away costs one visit per turn of the ring.
//
// An entry is embedded in its owner (no allocation per schedule) and must be scheduled,
// cancelled and destroyed on the wheel's thread: the wheel takes no lock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace rendezvous {

class TimerWheel;

namespace detail {
// A place in one of a wheel's slot lists (a ring with the slot's head).
struct TimerLink {
    TimerLink* prev = nullptr;
    TimerLink* next = nullptr;
};
}  // namespace detail

// One deadline of an owner. Scheduling an entry that is already scheduled moves it.
class TimerEntry : private detail::TimerLink {
public:
    using Clock = std::chrono::steady_clock;

    TimerEntry() = default;
    TimerEntry(const TimerEntry&) = delete;
    TimerEntry& operator=(const TimerEntry&) = delete;

    bool Scheduled() const { return wheel_ != nullptr; }
    Clock::time_point Deadline() const { return deadline_; }
    // No effect when the entry is not scheduled.
    void Cancel();

protected:
    ~TimerEntry() { Cancel(); }
    // Runs on the wheel's thread once the deadline has passed; the entry is no longer scheduled
    // and may be scheduled again from here.
    virtual void Expired() = 0;

private:
    friend class TimerWheel;
    void unlink();

    TimerWheel* wheel_ = nullptr;
    Clock::time_point deadline_{};
};

class TimerWheel {
public:
    using Clock = TimerEntry::Clock;
    static constexpr Clock::duration DefaultSlot = std::chrono::milliseconds(50);
    static constexpr std::size_t Slots = 512;

    // The timer runs on executor; the slot length must be positive and at most 100 ms.
    explicit TimerWheel(const boost::asio::any_io_executor& executor,
                        Clock::duration slot = DefaultSlot);
    // Entries still scheduled are let go unfired (they can be destroyed afterwards).
    ~TimerWheel();
    TimerWheel(const TimerWheel&) = delete;
    TimerWheel& operator=(const TimerWheel&) = delete;

    void Schedule(TimerEntry& entry, Clock::time_point deadline);

    // Fires every entry due by `now`, in the slots passed since the last call. The timer calls
    // it with the current time; tests may call it with a time of their own.
    void Advance(Clock::time_point now);

    std::size_t Size() const { return size_; }
    Clock::duration Slot() const { return slot_; }

private:
    friend class TimerEntry;
    using Link = detail::TimerLink;

    std::uint64_t slotAtOrAfter(Clock::time_point t) const;
    Clock::time_point boundary(std::uint64_t slot) const;
    void expireSlot(std::size_t index, Clock::time_point now);
    void arm();
    void armAt(std::uint64_t slot);
    static TimerEntry* entryOf(Link* link);

    const Clock::duration slot_;
    const Clock::time_point origin_;
    std::uint64_t done_ = 0;   // slots up to this one have been expired
    std::uint64_t armed_ = 0;  // the slot the timer waits for; 0 when it waits for none
    std::uint64_t armCount_ = 0;
    std::size_t size_ = 0;
    std::array<Link, Slots> ring_;
    std::unique_ptr<boost::asio::steady_timer> timer_;
};

// The wheel of the loop the calling thread runs (Loops::Run sets it), or null on another thread.
TimerWheel* ThisLoopWheel();
void SetThisLoopWheel(TimerWheel* wheel);

}  // namespace rendezvous
