#include "rendezvous/waiter.h"

#include <atomic>

namespace rendezvous::detail {

void List::PushBack(Node* node) {
    node->prev = tail;
    node->next = nullptr;
    if (tail != nullptr) {
        tail->next = node;
    } else {
        head = node;
    }
    tail = node;
    node->list = this;
    ++size;
}

void List::Remove(Node* node) {
    (node->prev != nullptr ? node->prev->next : head) = node->next;
    (node->next != nullptr ? node->next->prev : tail) = node->prev;
    node->prev = nullptr;
    node->next = nullptr;
    node->list = nullptr;
    --size;
}

void Source::LinkLocked(List& list, Node& node) {
    list.PushBack(&node);
    if (node.linkCount != nullptr) {
        ++*node.linkCount;
    }
    node.source.store(this, std::memory_order_release);
}

void Source::UnlinkLocked(Node& node) {
    node.list->Remove(&node);
    if (node.linkCount != nullptr) {
        --*node.linkCount;
    }
    node.source.store(nullptr, std::memory_order_release);
}

bool Source::Unlink(Node& node) {
    Source* source = node.source.load(std::memory_order_acquire);
    if (source == nullptr) {
        return false;
    }
    std::lock_guard lock(source->mutex_);
    if (node.source.load(std::memory_order_relaxed) != source) {
        return false;
    }
    source->UnlinkLocked(node);
    return true;
}

namespace {

// Bumped whenever a WaiterService goes away, which invalidates every thread's cached look-up.
std::atomic<std::uint64_t> serviceGeneration{0};

// The context's WaiterService. The look-up through the context's service registry takes the
// registry's lock; each thread remembers its last answer instead.
WaiterService& serviceOf(boost::asio::execution_context& context) {
    struct Cached {
        boost::asio::execution_context* context = nullptr;
        WaiterService* service = nullptr;
        std::uint64_t generation = 0;
    };
    thread_local Cached cached;
    const std::uint64_t generation = serviceGeneration.load(std::memory_order_acquire);
    if (cached.context != &context || cached.generation != generation) {
        cached = {&context, &boost::asio::use_service<WaiterService>(context), generation};
    }
    return *cached.service;
}

}  // namespace

void Op::Enroll() {
    if (service == nullptr) {
        service = &serviceOf(*context);
        service->Add(this);
    }
}

void Op::Leave() {
    if (service != nullptr) {
        service->Remove(this);
        service = nullptr;
    }
}

WaiterService::WaiterService(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

WaiterService::~WaiterService() {
    destroyAll();
    serviceGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void WaiterService::Add(Op* op) {
    std::lock_guard lock(mutex_);
    op->servicePrev = nullptr;
    op->serviceNext = head_;
    if (head_ != nullptr) {
        head_->servicePrev = op;
    }
    head_ = op;
}

void WaiterService::Remove(Op* op) {
    std::lock_guard lock(mutex_);
    (op->servicePrev != nullptr ? op->servicePrev->serviceNext : head_) = op->serviceNext;
    if (op->serviceNext != nullptr) {
        op->serviceNext->servicePrev = op->servicePrev;
    }
    op->servicePrev = nullptr;
    op->serviceNext = nullptr;
}

void WaiterService::shutdown() {
    destroyAll();
}

// Runs while the context is being destroyed, when none of its threads runs it any more. An
// operation that another context's worker has already won is left to that worker.
void WaiterService::destroyAll() {
    for (;;) {
        Op* op = nullptr;
        {
            std::lock_guard lock(mutex_);
            op = head_;
            if (op == nullptr) {
                return;
            }
            head_ = op->serviceNext;
            if (head_ != nullptr) {
                head_->servicePrev = nullptr;
            }
            op->serviceNext = nullptr;
            op->service = nullptr;
        }
        // Destroying the handler can destroy coroutine frames, whose Takers and queues may in
        // turn release other waiters; no lock is held here.
        if (op->cancel(op)) {
            op->destroy(op);
        }
    }
}

}  // namespace rendezvous::detail
