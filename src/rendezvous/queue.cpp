#include "rendezvous/queue.h"

#include <atomic>

namespace rendezvous::detail {
namespace {

std::atomic<TakerId> nextTakerId{1};

// The final result of a broadcast: the copies handed so far.
PutResult broadcastResult(const PutNode& put) {
    const std::size_t copies = put.result.copies;
    return {copies > 0 ? PutStatus::Taken : PutStatus::Dropped, 0, copies};
}

// Completes every put collected in released; the caller holds no lock.
void releaseAll(List& released) {
    for (Node* node = released.head; node != nullptr;) {
        Node* next = node->next;  // the put may be freed as soon as it is released
        node->op->Release();
        node = next;
    }
}

}  // namespace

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
            put->result = put->broadcast != 0 ? broadcastResult(*put) : PutResult{};
            released.PushBack(put);
        }
    }
    releaseAll(released);
}

TakerState* QueueCore::Register() {
    auto* state = new TakerState{nextTakerId.fetch_add(1, std::memory_order_relaxed), 0};
    std::lock_guard lock(mutex_);
    registered_.insert(state->id);
    // A new taker is owed every broadcast still waiting.
    for (Node* node = putters_.head; node != nullptr; node = node->next) {
        auto* put = static_cast<PutNode*>(node);
        if (put->broadcast != 0) {
            ++put->owed;
        }
    }
    return state;
}

void QueueCore::Unregister(TakerState* state) {
    List released;
    {
        std::lock_guard lock(mutex_);
        registered_.erase(state->id);
        for (Node* node = takers_.head; node != nullptr && state->linkedNodes > 0;) {
            Node* next = node->next;
            if (node->linkCount == &state->linkedNodes) {
                UnlinkLocked(*node);
            }
            node = next;
        }
        for (Node* node = putters_.head; node != nullptr;) {
            auto* put = static_cast<PutNode*>(node);
            node = node->next;
            if (put->broadcast != 0) {
                if (put->broadcast > state->broadcastSeen && --put->owed == 0) {
                    unlinkPutLocked(*put);
                    put->result = broadcastResult(*put);
                    released.PushBack(put);
                }
                continue;
            }
            if (registered_.empty()) {
                unlinkPutLocked(*put);
                put->result = PutResult{};
                released.PushBack(put);
            }
        }
    }
    delete state;
    releaseAll(released);
}

PutNode* QueueCore::firstFor(std::uint64_t broadcastSeen) const {
    for (Node* n = putters_.head; n != nullptr; n = n->next) {
        auto* candidate = static_cast<PutNode*>(n);
        if (candidate->broadcast == 0 || candidate->broadcast > broadcastSeen) {
            return candidate;
        }
    }
    return nullptr;
}

bool QueueCore::takeLocked(PutNode& put, TakerId taker, std::uint64_t& broadcastSeen) {
    if (put.broadcast == 0) {
        unlinkPutLocked(put);
        put.result = PutResult{PutStatus::Taken, taker, 0};
        return true;
    }
    broadcastSeen = put.broadcast;
    ++put.result.copies;
    if (--put.owed > 0) {
        return false;
    }
    unlinkPutLocked(put);
    put.result = broadcastResult(put);
    return true;
}

Outcome QueueCore::Attempt(TakeNode& node) {
    PutNode* put = nullptr;
    bool finished = false;
    {
        std::lock_guard lock(mutex_);
        put = firstFor(*node.broadcastSeen);
        if (put == nullptr) {
            if (node.op->Decided()) {
                return Outcome::Lost;
            }
            node.op->Enroll();
            LinkLocked(takers_, node);
            return Outcome::Linked;
        }
        if (!node.op->TryWin(node.index)) {
            return Outcome::Lost;
        }
        const bool copy = put->broadcast != 0;
        node.deliver(node, put->value, copy);
        finished = takeLocked(*put, node.taker, *node.broadcastSeen);
    }
    if (finished) {
        put->op->Release();
    }
    return Outcome::Won;
}

bool QueueCore::TryTake(TakerState& state, void* out,
                        void (*store)(void* out, void* value, bool copy)) {
    // Nothing can be waiting for this taker when no plain put waits and no broadcast newer than
    // its last one was ever linked; a put linked meanwhile is found by the taker's next select.
    if (plainPutters_.load(std::memory_order_acquire) == 0 &&
        newestBroadcast_.load(std::memory_order_acquire) <= state.broadcastSeen) {
        return false;
    }
    PutNode* put = nullptr;
    bool finished = false;
    {
        std::lock_guard lock(mutex_);
        put = firstFor(state.broadcastSeen);
        if (put == nullptr) {
            return false;
        }
        store(out, put->value, put->broadcast != 0);
        finished = takeLocked(*put, state.id, state.broadcastSeen);
    }
    if (finished) {
        put->op->Release();
    }
    return true;
}

bool QueueCore::StartBroadcastLocked(PutNode& node) {
    if (registered_.empty()) {
        return false;
    }
    node.broadcast = ++broadcasts_;
    node.owed = registered_.size();
    LinkPutLocked(node);
    return true;
}

bool QueueCore::HandOutLocked(PutNode& node, std::vector<Op*>& winners) {
    for (Node* n = takers_.head; n != nullptr;) {
        auto* taker = static_cast<TakeNode*>(n);
        n = n->next;
        // A waiting taker has taken every broadcast before this one (it would have taken an
        // older one instead of waiting); the check keeps a taker that waits twice to one copy.
        if (*taker->broadcastSeen >= node.broadcast) {
            continue;
        }
        const bool won = taker->op->TryWin(taker->index);
        UnlinkLocked(*taker);  // when lost: its select was won elsewhere and is waking up
        if (!won) {
            continue;
        }
        taker->deliver(*taker, node.value, true);
        winners.push_back(taker->op);
        if (takeLocked(node, taker->taker, *taker->broadcastSeen)) {
            return true;
        }
    }
    return false;
}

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
        result = PutResult{PutStatus::Taken, taker->taker, 0};
        winner = taker->op;
        return true;
    }
    if (registered_.empty()) {
        result = PutResult{};
        return true;
    }
    return false;
}

void QueueCore::LinkPutLocked(PutNode& node) {
    node.op->Enroll();
    LinkLocked(putters_, node);
    if (node.broadcast != 0) {
        newestBroadcast_.store(node.broadcast, std::memory_order_release);
    } else {
        plainPutters_.fetch_add(1, std::memory_order_release);
    }
}

void QueueCore::unlinkPutLocked(PutNode& node) {
    UnlinkLocked(node);
    if (node.broadcast == 0) {
        plainPutters_.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool QueueCore::Offer(void* value) {
    Op* winner = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (Node* n = takers_.head; n != nullptr;) {
            auto* taker = static_cast<TakeNode*>(n);
            n = n->next;
            bool won = taker->op->TryWin(taker->index);  // while linked, see SignalSource::Raise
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

std::size_t QueueCore::WaitingTakers() const {
    std::lock_guard lock(mutex_);
    return takers_.size;
}

std::size_t QueueCore::RegisteredTakers() const {
    std::lock_guard lock(mutex_);
    return registered_.size();
}

std::size_t QueueCore::WaitingPutters() const {
    std::lock_guard lock(mutex_);
    return putters_.size;
}

}  // namespace rendezvous::detail
