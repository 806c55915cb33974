#include "rendezvous/signal.h"

#include <boost/system/error_code.hpp>

namespace rendezvous {
namespace detail {

SignalSource::~SignalSource() {
    std::lock_guard lock(mutex_);
    while (waiters_.head != nullptr) {
        UnlinkLocked(*waiters_.head);
    }
}

Outcome SignalSource::Attempt(TakeNode& node) {
    std::lock_guard lock(mutex_);
    if (ready_) {
        if (!node.op->TryWin(node.index)) {
            return Outcome::Lost;
        }
        if (!latch_) {
            ready_ = false;
        }
        node.deliver(node, nullptr, false);
        return Outcome::Won;
    }
    if (node.op->Decided()) {
        return Outcome::Lost;
    }
    node.op->Enroll();
    LinkLocked(waiters_, node);
    return Outcome::Linked;
}

void SignalSource::Raise() {
    List woken;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || (latch_ && ready_)) {
            return;
        }
        while (waiters_.head != nullptr) {
            // Decide while the node is linked: an operation won elsewhere cannot finish (and be
            // freed) before it unlinks this node under mutex_.
            auto* node = static_cast<TakeNode*>(waiters_.head);
            bool won = node->op->TryWin(node->index);
            UnlinkLocked(*node);
            if (!won) {
                continue;  // its select was won elsewhere
            }
            node->deliver(*node, nullptr, false);
            woken.PushBack(node);
            if (!latch_) {
                break;
            }
        }
        if (latch_ || woken.head == nullptr) {
            ready_ = true;
        }
    }
    for (Node* node = woken.head; node != nullptr;) {
        Node* next = node->next;  // the operation may be freed once released
        node->op->Release();
        node = next;
    }
}

bool SignalSource::TryTake() {
    std::lock_guard lock(mutex_);
    if (!ready_) {
        return false;
    }
    if (!latch_) {
        ready_ = false;
    }
    return true;
}

void SignalSource::StopRaising() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_ = false;
}

bool SignalSource::Ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

bool SignalSource::StoppedRaising() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

std::size_t SignalSource::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size;
}

}  // namespace detail

Ticker::~Ticker() {
    Stop();
}

void Ticker::Stop() {
    StopRaising();
    std::unique_ptr<TickClock> clock;
    {
        std::lock_guard lock(clockMutex_);
        clock = std::move(clock_);
    }
    if (clock) {
        clock->Stop();
    }
}

bool Ticker::Stopped() const {
    return StoppedRaising();
}

void Ticker::AttachClock(std::unique_ptr<TickClock> clock) {
    std::unique_lock lock(clockMutex_);
    if (!StoppedRaising()) {
        clock_ = std::move(clock);
        return;
    }
    lock.unlock();
    clock->Stop();
}

namespace {

// Fires its ticker every period from one entry of the loop's timer wheel. The ticker owns the
// clock and drops it on Stop, which runs on the wheel's thread like every tick.
class wheelClock final : public TickClock, TimerEntry {
public:
    wheelClock(TimerWheel& wheel, std::chrono::steady_clock::duration period, Ticker* ticker)
        : wheel_(wheel), period_(period), ticker_(ticker) {
        next_ = std::chrono::steady_clock::now() + period;
        wheel_.Schedule(*this, next_);
    }
    void Stop() override { Cancel(); }

private:
    void Expired() override {
        ticker_->Fire();
        // Missed periods are skipped rather than fired in a burst: the slot holds one tick.
        const auto now = std::chrono::steady_clock::now();
        next_ += period_;
        if (next_ <= now) {
            next_ += ((now - next_) / period_ + 1) * period_;
        }
        wheel_.Schedule(*this, next_);
    }

    TimerWheel& wheel_;
    const std::chrono::steady_clock::duration period_;
    Ticker* const ticker_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace

std::shared_ptr<Ticker> StartTicker(TimerWheel& wheel, std::chrono::steady_clock::duration period) {
    auto ticker = std::make_shared<Ticker>();
    ticker->AttachClock(std::make_unique<wheelClock>(wheel, period, ticker.get()));
    return ticker;
}

}  // namespace rendezvous
