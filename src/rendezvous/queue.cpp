#include "rendezvous/queue.h"

#include <atomic>

namespace rendezvous::detail {
namespace {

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

QueueCore::~QueueCore() {
    List released;
    {
        std::lock_guard lock(mutex_);
        while (takers_.head != nullptr) {
            UnlinkLocked(*takers_.head);
        }
        while (putters_.head != nullptr) {
            auto* put = static_cast<PutNode*>(putters_.head);
            UnlinkLocked(*put);
            put->result = PutResult{};
            released.PushBack(put);
        }
    }
    releaseAll(released);
}

TakerState* QueueCore::Register() {
    auto* state = new TakerState{nextTakerId.fetch_add(1, std::memory_order_relaxed), 0};
    std::lock_guard lock(mutex_);
    registered_.insert(state->id);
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
            if (everyTakerExcludedLocked(put->exclusion)) {
                UnlinkLocked(*put);
                put->result = PutResult{};
                released.PushBack(put);
            }
        }
    }
    delete state;
    releaseAll(released);
}

bool QueueCore::everyTakerExcludedLocked(const Exclusion* exclusion) const {
    if (registered_.empty()) {
        return true;
    }
    if (exclusion == nullptr || exclusion->Size() < registered_.size()) {
        return false;
    }
    for (TakerId id : registered_) {
        if (!exclusion->Contains(id)) {
            return false;
        }
    }
    return true;
}

Outcome QueueCore::Attempt(TakeNode& node) {
    PutNode* put = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (Node* n = putters_.head; n != nullptr; n = n->next) {
            auto* candidate = static_cast<PutNode*>(n);
            if (candidate->exclusion == nullptr || !candidate->exclusion->Contains(node.taker)) {
                put = candidate;
                break;
            }
        }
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
        UnlinkLocked(*put);
        put->result = PutResult{PutStatus::Taken, node.taker};
        node.deliver(node, put->value);
    }
    put->op->Release();
    return Outcome::Won;
}

bool QueueCore::TryPutLocked(void* value, const Exclusion* exclusion, PutResult& result,
                             Op*& winner) {
    for (Node* n = takers_.head; n != nullptr;) {
        auto* taker = static_cast<TakeNode*>(n);
        n = n->next;
        if (exclusion != nullptr && exclusion->Contains(taker->taker)) {
            continue;
        }
        if (!taker->op->TryWin(taker->index)) {
            UnlinkLocked(*taker);  // its select was won elsewhere and is waking up
            continue;
        }
        UnlinkLocked(*taker);
        taker->deliver(*taker, value);
        result = PutResult{PutStatus::Taken, taker->taker};
        winner = taker->op;
        return true;
    }
    if (everyTakerExcludedLocked(exclusion)) {
        result = PutResult{};
        return true;
    }
    return false;
}

void QueueCore::LinkPutLocked(PutNode& node) {
    node.op->Enroll();
    LinkLocked(putters_, node);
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
                taker->deliver(*taker, value);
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
