#include "rendezvous/signal.h"

#include <boost/system/error_code.hpp>

namespace rendezvous {

Done::~Done() {
    std::lock_guard lock(mutex_);
    while (waiters_.head != nullptr) {
        UnlinkLocked(*waiters_.head);
    }
}

detail::Outcome Done::Attempt(detail::TakeNode& node) {
    std::lock_guard lock(mutex_);
    if (fired_) {
        if (!node.op->TryWin(node.index)) {
            return detail::Outcome::Lost;
        }
        node.deliver(node, nullptr, false);
        return detail::Outcome::Won;
    }
    if (node.op->Decided()) {
        return detail::Outcome::Lost;
    }
    node.op->Enroll();
    LinkLocked(waiters_, node);
    return detail::Outcome::Linked;
}

void Done::Fire() {
    detail::List woken;
    {
        std::lock_guard lock(mutex_);
        if (fired_) {
            return;
        }
        while (waiters_.head != nullptr) {
            // Decide while the node is linked: an operation won elsewhere cannot finish (and be
            // freed) before it unlinks this node under mutex_.
            auto* node = static_cast<detail::TakeNode*>(waiters_.head);
            bool won = node->op->TryWin(node->index);
            UnlinkLocked(*node);
            if (!won) {
                continue;  // its select was won elsewhere
            }
            node->deliver(*node, nullptr, false);
            woken.PushBack(node);
        }
        fired_ = true;
    }
    for (detail::Node* node = woken.head; node != nullptr;) {
        detail::Node* next = node->next;  // the operation may be freed once released
        node->op->Release();
        node = next;
    }
}

bool Done::Fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

std::size_t Done::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size;
}

}  // namespace rendezvous
