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

}  // namespace rendezvous
