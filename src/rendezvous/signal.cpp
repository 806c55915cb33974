#include "rendezvous/signal.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

namespace net = boost::asio;

// The timer loop of one ticker. Its handlers run on its own strand, so Stop may come from any
// thread; a pending wait keeps the timer alive until it completes.
class timerLoop : public std::enable_shared_from_this<timerLoop> {
public:
    timerLoop(const net::any_io_executor& executor, std::chrono::steady_clock::duration period,
              std::weak_ptr<Ticker> ticker)
        : timer_(net::make_strand(executor))
        , period_(period)
        , ticker_(std::move(ticker))
        , next_(std::chrono::steady_clock::now() + period) {}

    net::any_io_executor Executor() { return timer_.get_executor(); }

    // Runs on the strand.
    void Start() { arm(); }

    void Stop() {
        net::post(timer_.get_executor(), [self = shared_from_this()] {
            self->stopped_ = true;
            self->timer_.cancel();
        });
    }

private:
    void arm() {
        timer_.expires_at(next_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            self->expired(ec);
        });
    }

    // Runs on the strand.
    void expired(const boost::system::error_code& ec) {
        if (ec || stopped_) {
            return;
        }
        auto ticker = ticker_.lock();
        if (!ticker) {
            return;
        }
        ticker->Fire();
        // Missed periods are skipped rather than fired in a burst: the slot holds one tick.
        auto now = std::chrono::steady_clock::now();
        next_ += period_;
        if (next_ <= now) {
            next_ += ((now - next_) / period_ + 1) * period_;
        }
        arm();
    }

    net::steady_timer timer_;
    const std::chrono::steady_clock::duration period_;
    const std::weak_ptr<Ticker> ticker_;
    std::chrono::steady_clock::time_point next_;
    bool stopped_ = false;  // on the strand
};

class timerClock final : public TickClock {
public:
    explicit timerClock(std::shared_ptr<timerLoop> loop) : loop_(std::move(loop)) {}
    void Stop() override { loop_->Stop(); }

private:
    std::shared_ptr<timerLoop> loop_;
};

}  // namespace

std::shared_ptr<Ticker> StartTicker(const boost::asio::any_io_executor& executor,
                                    std::chrono::steady_clock::duration period) {
    auto ticker = std::make_shared<Ticker>();
    auto loop = std::make_shared<timerLoop>(executor, period, ticker);
    // The first wait is started on the strand: the timer is touched only there.
    net::post(loop->Executor(), [loop] { loop->Start(); });
    ticker->AttachClock(std::make_unique<timerClock>(loop));
    return ticker;
}

}  // namespace rendezvous
