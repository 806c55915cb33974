/*
 * Pairs puts with takes so that a value passes straight from a putter to a taker, with no buffer
 * in between. Both sides wait in linked lists under one mutex: a take that finds no put links
 * itself, and a put tries the linked takers before it is linked in turn. A taker waiting in a
 * select must win its op before a value is delivered to it. Ops are released only after the mutex
 * is dropped.
 */
#include "rendezvous/queue.h"

#include <atomic>

namespace rendezvous::detail {
namespace {

// Shared by all queues, so ids differ across the process; relaxed order is enough because only
// distinctness matters.
std::atomic<TakerId> nextTakerId{1};

// Completes every put collected in released; the caller holds no lock.
void releaseAll(List& released) {
    for (Node* node = released.head; node != nullptr;) {
        Node* next = node->next;  // the put may be freed as soon as it is released
        node->op->Release();
        node = next;
    }
}

}  // namespace

// Takers left in the list are only unlinked, while waiting puts are completed with a default
// PutResult.
QueueCore::~QueueCore() {
    List released;
    {
        std::lock_guard lock(mutex_);
        while (takers_.head != nullptr) {
            UnlinkLocked(*takers_.head);
        }
        while (putters_.head != nullptr) {
            auto* put = static_cast<PutNode*>(putters_.head);
            unlinkPutLocked(*put);
            put->result = PutResult{};
            released.PushBack(put);
        }
    }
    releaseAll(released);
}

TakerState* QueueCore::Register() {
    auto* state = new TakerState{nextTakerId.fetch_add(1, std::memory_order_relaxed), 0};
    std::lock_guard lock(mutex_);
    ++registered_;
    return state;
}

// The taker's nodes are recognised by the address of its link counter, so state must outlive the
// scan and is deleted after it.
void QueueCore::Unregister(TakerState* state) {
    List released;
    {
        std::lock_guard lock(mutex_);
        --registered_;
        for (Node* node = takers_.head; node != nullptr && state->linkedNodes > 0;) {
            Node* next = node->next;
            if (node->linkCount == &state->linkedNodes) {
                UnlinkLocked(*node);
            }
            node = next;
        }
        // With the last taker gone nobody is left to answer the waiting puts, so they all end
        // here.
        while (registered_ == 0 && putters_.head != nullptr) {
            auto* put = static_cast<PutNode*>(putters_.head);
            unlinkPutLocked(*put);
            put->result = PutResult{};
            released.PushBack(put);
        }
    }
    delete state;
    releaseAll(released);
}

// The caller holds the mutex, has checked that a put waits, and releases the put after unlocking.
PutNode* QueueCore::takeLocked(TakerId taker) {
    auto* put = static_cast<PutNode*>(putters_.head);
    unlinkPutLocked(*put);
    put->result = PutResult{PutStatus::Taken, taker};
    return put;
}

Outcome QueueCore::Attempt(TakeNode& node) {
    PutNode* put = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (putters_.head == nullptr) {
            if (node.op->Decided()) {
                return Outcome::Lost;
            }
            node.op->Enroll();
            LinkLocked(takers_, node);
            return Outcome::Linked;
        }
        // Winning comes before the put is unlinked: a select already decided elsewhere leaves it
        // at the head for another taker.
        if (!node.op->TryWin(node.index)) {
            return Outcome::Lost;
        }
        put = takeLocked(node.taker);
        node.deliver(node, put->value, false);
    }
    put->op->Release();
    return Outcome::Won;
}

bool QueueCore::TryTake(TakerId taker, void* out, void (*store)(void* out, void* value)) {
    // Nothing can be waiting when no put waits; a put linked meanwhile is found by the taker's
    // next select.
    if (waitingPutters_.load(std::memory_order_acquire) == 0) {
        return false;
    }
    PutNode* put = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (putters_.head == nullptr) {
            return false;
        }
        put = takeLocked(taker);
        store(out, put->value);
    }
    put->op->Release();
    return true;
}

// True means the put is settled, by a taker or because none is registered; winner is set only in
// the first case and is left for the caller to release. False means takers are registered but none
// could be won.
bool QueueCore::TryPutLocked(void* value, PutResult& result, Op*& winner) {
    for (Node* n = takers_.head; n != nullptr;) {
        auto* taker = static_cast<TakeNode*>(n);
        n = n->next;
        if (!taker->op->TryWin(taker->index)) {
            UnlinkLocked(*taker);  // its select was won elsewhere and is waking up
            continue;
        }
        UnlinkLocked(*taker);
        taker->deliver(*taker, value, false);
        result = PutResult{PutStatus::Taken, taker->taker};
        winner = taker->op;
        return true;
    }
    if (registered_ == 0) {
        result = PutResult{};
        return true;
    }
    return false;
}

void QueueCore::LinkPutLocked(PutNode& node) {
    node.op->Enroll();
    LinkLocked(putters_, node);
    waitingPutters_.fetch_add(1, std::memory_order_release);
}

// Putters must be unlinked through here, or the count TryTake reads without the lock would drift
// from the list.
void QueueCore::unlinkPutLocked(PutNode& node) {
    UnlinkLocked(node);
    waitingPutters_.fetch_sub(1, std::memory_order_relaxed);
}

// Never waits: without a linked taker that can still be won it returns false, even if takers are
// registered.
bool QueueCore::Offer(void* value) {
    Op* winner = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (Node* n = takers_.head; n != nullptr;) {
            auto* taker = static_cast<TakeNode*>(n);
            n = n->next;
            bool won = taker->op->TryWin(taker->index);  // while linked, see Done::Fire
            UnlinkLocked(*taker);
            if (won) {
                taker->deliver(*taker, value, false);
                winner = taker->op;
                break;
            }
        }
    }
    if (winner == nullptr) {
        return false;
    }
    winner->Release();
    return true;
}

// May count takers whose select was already won elsewhere but which are still linked.
std::size_t QueueCore::WaitingTakers() const {
    std::lock_guard lock(mutex_);
    return takers_.size;
}

std::size_t QueueCore::RegisteredTakers() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

std::size_t QueueCore::WaitingPutters() const {
    std::lock_guard lock(mutex_);
    return putters_.size;
}

}  // namespace rendezvous::detail
