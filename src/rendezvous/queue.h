#pragma once

// Queue<T>: a rendezvous point with no storage. A put completes only when a taker has the value,
// or as Dropped when no registered taker is left that could take it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rendezvous/waiter.h"

namespace rendezvous {

using DefaultToken = boost::asio::use_awaitable_t<>;

enum class PutStatus {
    Taken,    // a taker has the value
    Dropped,  // no registered taker was left to take it
};

struct PutResult {
    PutStatus status = PutStatus::Dropped;
    TakerId taker = 0;  // who took it; 0 when dropped

    bool Taken() const { return status == PutStatus::Taken; }
};

template <class T>
class Queue;

namespace detail {

// Owned by one Taker handle; touched under its queue's mutex only.
struct TakerState {
    TakerId id = 0;
    std::uint32_t linkedNodes = 0;
};

// Registration of a waiting put.
struct PutNode : Node {
    void* value = nullptr;  // the putter's T, moved out by its taker
    PutResult result;
};

// The type-independent queue: both wait lists, the registered takers and the hand-over rules.
class QueueCore : public Source {
public:
    QueueCore() = default;
    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;
    // Waiting putters are released as Dropped; no taker can be waiting (a taker keeps its queue).
    ~QueueCore();

    TakerState* Register();
    // Unregisters and deletes state: unlinks its waiting nodes, then releases every waiting put
    // that no remaining taker could take.
    void Unregister(TakerState* state);

    // Take side: takes from the first waiting putter, else links the node at the back of the
    // waiting takers.
    Outcome Attempt(TakeNode& node);
    // Takes from the first waiting putter without waiting; store gets the value. False when
    // nothing was waiting.
    bool TryTake(TakerId taker, void* out, void (*store)(void* out, void* value));

    // Put side, with mutex_ held through `lock`: hands value to the first waiting taker, or
    // decides Dropped. Returns false when the put has to wait; the caller then links it with
    // LinkPutLocked before releasing the lock. On true, `winner` (when set) must be released
    // after unlocking.
    bool TryPutLocked(void* value, PutResult& result, Op*& winner);
    void LinkPutLocked(PutNode& node);

    std::unique_lock<Mutex> Lock() const { return std::unique_lock(mutex_); }

    bool Offer(void* value);

    std::size_t WaitingTakers() const;
    std::size_t RegisteredTakers() const;
    std::size_t WaitingPutters() const;

private:
    // Hands the first waiting put's value over to the taker; the put is unlinked and must be
    // released after unlocking.
    PutNode* takeLocked(TakerId taker);
    void unlinkPutLocked(PutNode& node);

    List takers_;
    List putters_;
    std::size_t registered_ = 0;  // takers registered now
    // Read without the lock by TryTake to skip it when nothing waits.
    std::atomic<std::size_t> waitingPutters_{0};
};

template <class Handler, class T>
struct PutOp final : Op {
    PutOp(Handler&& h, T v) : completion(std::move(h)), value(std::move(v)) {
        holds.store(1, std::memory_order_relaxed);  // only its decision: taken or released
        finish = &PostResume<PutOp>;
        cancel = &cancelOp;
        destroy = &destroyOp;
        context = completion.Context();
        node.op = this;
        node.value = &value;
    }

    static void Complete(PutOp* op) {
        PutResult result = op->node.result;
        auto handler = DeleteOp(op);
        std::move(handler)(result);
    }
    static void Abandon(PutOp* op) { auto handler = DeleteOp(op); }

    Completion<Handler> completion;
    T value;
    PutNode node;

private:
    static bool cancelOp(Op* op) { return Source::Unlink(static_cast<PutOp*>(op)->node); }
    static void destroyOp(Op* op) { Abandon(static_cast<PutOp*>(op)); }
};

template <class T>
struct TakeCase {
    using Value = T;
    static T Extract(void* value) { return std::move(*static_cast<T*>(value)); }
    Outcome Attempt(TakeNode& node) const {
        node.taker = state->id;
        node.linkCount = &state->linkedNodes;
        return core->Attempt(node);
    }
    std::optional<T> Poll() const;

    QueueCore* core;
    TakerState* state;
};

}  // namespace detail

// The only way to take from a queue. Registered from creation until destroyed or Reset; while
// any taker is registered, puts wait for one. Move-only. A Taker must outlive every take or select
// that uses it (it does when the coroutine that owns it awaits them).
template <class T>
class Taker {
public:
    Taker() = default;
    Taker(Taker&& other) noexcept
        : queue_(std::move(other.queue_)), state_(std::exchange(other.state_, nullptr)) {}
    Taker& operator=(Taker&& other) noexcept {
        if (this != &other) {
            Reset();
            queue_ = std::move(other.queue_);
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    Taker(const Taker&) = delete;
    Taker& operator=(const Taker&) = delete;
    ~Taker() { Reset(); }

    // Unregisters: waiting registrations of this taker are unlinked (an operation left waiting
    // only here never completes until its context is destroyed), and waiting puts that no other
    // taker could take complete as Dropped.
    void Reset() {
        if (state_ != nullptr) {
            queue_->Core().Unregister(std::exchange(state_, nullptr));
        }
        queue_.reset();
    }

    TakerId Id() const { return state_ != nullptr ? state_->id : 0; }
    explicit operator bool() const { return state_ != nullptr; }
    const std::shared_ptr<Queue<T>>& GetQueue() const { return queue_; }

    // Completes with the next value handed over; signature void(T).
    template <class Token = DefaultToken>
    auto Take(Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(T)>(initTake{}, token, Case());
    }

    // The value of the oldest put waiting for this taker, without waiting; empty when none is.
    std::optional<T> TryTake() { return Case().Poll(); }

    detail::TakeCase<T> Case() const { return {&queue_->Core(), state_}; }

private:
    friend class Queue<T>;
    Taker(std::shared_ptr<Queue<T>> queue, detail::TakerState* state)
        : queue_(std::move(queue)), state_(state) {}

    struct initTake {
        template <class Handler>
        void operator()(Handler&& handler, detail::TakeCase<T> c) const {
            using OpT = detail::SelectOp<std::decay_t<Handler>, T, detail::TakeCase<T>>;
            auto* op = detail::NewOp<OpT>(std::forward<Handler>(handler), std::tuple(c));
            op->Start({0});
        }
    };

    std::shared_ptr<Queue<T>> queue_;
    detail::TakerState* state_ = nullptr;
};

// Shared through std::shared_ptr; usable from any thread and strand. Waiting takers are served
// first come first served, and so are waiting putters.
template <class T>
class Queue : public std::enable_shared_from_this<Queue<T>> {
    struct makeKey {};

public:
    explicit Queue(makeKey) {}
    static std::shared_ptr<Queue> Make() { return std::make_shared<Queue>(makeKey{}); }

    Taker<T> RegisterTaker() { return Taker<T>(this->shared_from_this(), core_.Register()); }

    // Completes once a taker has value (Taken) or when no registered taker is left (Dropped);
    // signature void(PutResult).
    template <class Token = DefaultToken>
    auto Put(T value, Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(PutResult)>(initPut{}, token, &core_,
                                                                   std::move(value));
    }

    // Hands value to a taker that is already waiting, else drops it. Never waits.
    bool Offer(T value) { return core_.Offer(&value); }

    std::size_t WaitingTakers() const { return core_.WaitingTakers(); }
    std::size_t RegisteredTakers() const { return core_.RegisteredTakers(); }
    std::size_t WaitingPutters() const { return core_.WaitingPutters(); }

    detail::QueueCore& Core() { return core_; }

private:
    struct initPut {
        template <class Handler>
        void operator()(Handler&& handler, detail::QueueCore* core, T value) const {
            PutResult result;
            detail::Op* winner = nullptr;
            auto lock = core->Lock();
            if (core->TryPutLocked(&value, result, winner)) {
                lock.unlock();
                if (winner != nullptr) {
                    winner->Release();
                }
                detail::PostImmediate(std::forward<Handler>(handler), result);
                return;
            }
            using OpT = detail::PutOp<std::decay_t<Handler>, T>;
            auto* op = detail::NewOp<OpT>(std::forward<Handler>(handler), std::move(value));
            core->LinkPutLocked(op->node);
        }
    };

    detail::QueueCore core_;
};

namespace detail {

template <class T>
std::optional<T> TakeCase<T>::Poll() const {
    std::optional<T> out;
    core->TryTake(state->id, &out, [](void* o, void* value) {
        static_cast<std::optional<T>*>(o)->emplace(std::move(*static_cast<T*>(value)));
    });
    return out;
}

}  // namespace detail
}  // namespace rendezvous
