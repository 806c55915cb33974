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
#include <unordered_set>
#include <utility>
#include <vector>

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
    TakerId taker = 0;       // who took it; 0 when dropped or broadcast
    std::size_t copies = 0;  // broadcast: how many takers took a copy

    bool Taken() const { return status == PutStatus::Taken; }
};

template <class T>
class Queue;

namespace detail {

// Owned by one Taker handle; touched under its queue's mutex only.
struct TakerState {
    TakerId id = 0;
    std::uint32_t linkedNodes = 0;
    // Sequence number of the last broadcast this taker took. A taker always takes the oldest
    // waiting put it may take, so of the broadcasts still waiting it holds exactly those with a
    // number up to this one.
    std::uint64_t broadcastSeen = 0;
};

// Registration of a waiting put.
struct PutNode : Node {
    void* value = nullptr;        // the putter's T, moved (or copied) out by takers
    std::uint64_t broadcast = 0;  // a broadcast's sequence number; 0 for a plain put
    std::size_t owed = 0;         // broadcast: registered takers without a copy yet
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

    // Take side: takes from the first waiting putter the node's taker may take from, else links
    // the node at the back of the waiting takers.
    Outcome Attempt(TakeNode& node);
    // Takes from the first waiting putter the taker may take from, without waiting; store gets
    // the value and whether it is a copy. False when nothing was waiting for this taker.
    bool TryTake(TakerState& state, void* out, void (*store)(void* out, void* value, bool copy));

    // Put side, with mutex_ held through `lock`: hands value to the first waiting taker, or
    // decides Dropped. Returns false when the put has to wait; the caller then links it with
    // LinkPutLocked before releasing the lock. On true, `winner` (when set) must be released
    // after unlocking.
    bool TryPutLocked(void* value, PutResult& result, Op*& winner);
    void LinkPutLocked(PutNode& node);

    // Broadcast, with mutex_ held: numbers node as a new broadcast owed to every registered
    // taker and links it; false (nothing linked) when no taker is registered.
    bool StartBroadcastLocked(PutNode& node);
    // Hands copies of node's value to every waiting taker, appending their operations to
    // winners (released after unlocking). True when that completed the broadcast: node is then
    // unlinked and its operation must be released after unlocking.
    bool HandOutLocked(PutNode& node, std::vector<Op*>& winners);

    std::unique_lock<Mutex> Lock() const { return std::unique_lock(mutex_); }

    bool Offer(void* value);

    std::size_t WaitingTakers() const;
    std::size_t RegisteredTakers() const;
    std::size_t WaitingPutters() const;

private:
    PutNode* firstFor(std::uint64_t broadcastSeen) const;
    // Hands put's value over to the taker; true when the put is complete (it is then unlinked
    // and must be released after unlocking).
    bool takeLocked(PutNode& put, TakerId taker, std::uint64_t& broadcastSeen);
    void unlinkPutLocked(PutNode& node);

    List takers_;
    List putters_;
    std::unordered_set<TakerId> registered_;
    std::uint64_t broadcasts_ = 0;
    // Read without the lock by TryTake to skip it when nothing waits. The count may run high
    // (a put unlinked at shutdown), never low.
    std::atomic<std::size_t> plainPutters_{0};
    std::atomic<std::uint64_t> newestBroadcast_{0};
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
    static T Copy(void* value) requires std::is_copy_constructible_v<T> {
        return *static_cast<const T*>(value);
    }
    Outcome Attempt(TakeNode& node) const {
        node.taker = state->id;
        node.linkCount = &state->linkedNodes;
        node.broadcastSeen = &state->broadcastSeen;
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

    // Hands a copy of value to every registered taker, each taking it once: at once to those
    // waiting, later to the others when they next take (a taker takes the oldest put waiting for
    // it). Completes when every taker registered while it waits has a copy or has left; the
    // result counts the copies (Dropped when there were none). Signature void(PutResult).
    template <class Token = DefaultToken>
    requires std::is_copy_constructible_v<T>
    auto PutAll(T value, Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(PutResult)>(initPutAll{}, token, &core_,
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

    struct initPutAll {
        template <class Handler>
        void operator()(Handler&& handler, detail::QueueCore* core, T value) const {
            using OpT = detail::PutOp<std::decay_t<Handler>, T>;
            auto* op = detail::NewOp<OpT>(std::forward<Handler>(handler), std::move(value));
            std::vector<detail::Op*> winners;
            auto lock = core->Lock();
            // One hold of the lock for the whole pass: two broadcasts never hand out
            // interleaved, so every taker gets them in the order they were linked. (Handing
            // out in stretches, to let takers on other threads in, measured slower.)
            const bool finished =
                !core->StartBroadcastLocked(op->node) || core->HandOutLocked(op->node, winners);
            lock.unlock();
            for (detail::Op* winner : winners) {
                winner->Release();
            }
            if (finished) {
                op->Release();  // Dropped when nobody was registered
            }
            // Otherwise still linked: the last taker it is owed to completes it.
        }
    };

    detail::QueueCore core_;
};

namespace detail {

template <class T>
std::optional<T> TakeCase<T>::Poll() const {
    std::optional<T> out;
    core->TryTake(*state, &out, [](void* o, void* value, bool copy) {
        auto& slot = *static_cast<std::optional<T>*>(o);
        if constexpr (std::is_copy_constructible_v<T>) {
            if (copy) {
                slot.emplace(*static_cast<const T*>(value));
                return;
            }
        }
        slot.emplace(std::move(*static_cast<T*>(value)));
    });
    return out;
}

}  // namespace detail
}  // namespace rendezvous
