#include "rendezvous/timerWheel.h"

#include <cassert>

namespace rendezvous {

namespace {

thread_local TimerWheel* thisLoopWheel = nullptr;

}  // namespace

TimerWheel* ThisLoopWheel() {
    return thisLoopWheel;
}

void SetThisLoopWheel(TimerWheel* wheel) {
    thisLoopWheel = wheel;
}

void TimerEntry::unlink() {
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
    --wheel_->size_;
    wheel_ = nullptr;
}

void TimerEntry::Cancel() {
    if (wheel_ != nullptr) {
        unlink();
    }
}

TimerWheel::TimerWheel(const boost::asio::any_io_executor& executor, Clock::duration slot)
    : slot_(slot)
    , origin_(Clock::now())
    , timer_(std::make_unique<boost::asio::steady_timer>(executor)) {
    assert(slot > Clock::duration::zero() && slot <= std::chrono::milliseconds(100));
    for (Link& head : ring_) {
        head.prev = head.next = &head;
    }
}

TimerWheel::~TimerWheel() {
    for (Link& head : ring_) {
        while (head.next != &head) {
            entryOf(head.next)->unlink();
        }
    }
}

TimerEntry* TimerWheel::entryOf(Link* link) {
    return static_cast<TimerEntry*>(link);
}

std::uint64_t TimerWheel::slotAtOrAfter(Clock::time_point t) const {
    if (t <= origin_) {
        return 0;
    }
    const auto since = t - origin_;
    const auto whole = static_cast<std::uint64_t>(since / slot_);
    return since % slot_ == Clock::duration::zero() ? whole : whole + 1;
}

TimerWheel::Clock::time_point TimerWheel::boundary(std::uint64_t slot) const {
    // Saturates for deadlines beyond the clock's range.
    const auto maxSlots = static_cast<std::uint64_t>((Clock::time_point::max() - origin_) / slot_);
    if (slot >= maxSlots) {
        return Clock::time_point::max();
    }
    return origin_ + slot_ * static_cast<Clock::rep>(slot);
}

void TimerWheel::Schedule(TimerEntry& entry, Clock::time_point deadline) {
    entry.Cancel();
    // A deadline in a slot already expired waits for the next one.
    const std::uint64_t slot = std::max(slotAtOrAfter(deadline), done_ + 1);
    Link& head = ring_[slot % Slots];
    Link& link = entry;
    link.prev = head.prev;
    link.next = &head;
    head.prev->next = &link;
    head.prev = &link;
    entry.wheel_ = this;
    entry.deadline_ = deadline;
    ++size_;
    // The first visit of the entry's place in the ring, where the timer must wake at the latest.
    const std::uint64_t wake = done_ + 1 + (slot - (done_ + 1)) % Slots;
    if (armed_ == 0 || wake < armed_) {
        armAt(wake);
    }
}

void TimerWheel::expireSlot(std::size_t index, Clock::time_point now) {
    Link& head = ring_[index];
    // The due entries move to a list of their own first: an entry's Expired may schedule or
    // cancel others of this slot.
    Link due;
    due.prev = due.next = &due;
    for (Link* l = head.next; l != &head;) {
        Link* next = l->next;
        if (entryOf(l)->deadline_ <= now) {
            l->prev->next = l->next;
            l->next->prev = l->prev;
            l->prev = due.prev;
            l->next = &due;
            due.prev->next = l;
            due.prev = l;
        }
        l = next;
    }
    while (due.next != &due) {
        TimerEntry* entry = entryOf(due.next);
        entry->unlink();
        entry->Expired();
    }
}

void TimerWheel::Advance(Clock::time_point now) {
    if (now < origin_) {
        return;
    }
    const auto target = static_cast<std::uint64_t>((now - origin_) / slot_);
    if (target <= done_) {
        return;
    }
    // After a whole turn or more every slot is visited once.
    const std::uint64_t first = target - done_ > Slots ? target - Slots + 1 : done_ + 1;
    for (std::uint64_t s = first; s <= target; ++s) {
        // Entries scheduled from Expired go to slots after `done_`: a later slot of this call
        // fires them when they are due by `now`.
        done_ = s;
        expireSlot(s % Slots, now);
    }
    done_ = target;
    if (armed_ != 0 && armed_ <= done_) {
        armed_ = 0;
    }
    arm();
}

void TimerWheel::arm() {
    if (armed_ != 0 || size_ == 0) {
        return;
    }
    for (std::uint64_t s = done_ + 1; s <= done_ + Slots; ++s) {
        const Link& head = ring_[s % Slots];
        if (head.next != &head) {
            armAt(s);
            return;
        }
    }
}

void TimerWheel::armAt(std::uint64_t slot) {
    armed_ = slot;
    const std::uint64_t count = ++armCount_;
    timer_->expires_at(boundary(slot));
    timer_->async_wait([this, count](const boost::system::error_code& ec) {
        // A wait replaced by a nearer one is left to the new one. `this` is touched only when
        // the wait was not cancelled: the wheel's end cancels it.
        if (ec || count != armCount_) {
            return;
        }
        armed_ = 0;
        Advance(Clock::now());
        arm();
    });
}

}  // namespace rendezvous
