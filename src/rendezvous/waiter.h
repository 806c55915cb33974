#pragma once

// The machinery under every rendezvous operation: intrusive wait lists, the shared decision of
// one waiting operation, and its completion through Asio.
//
// A waiting operation (a take, a select, a put) is one heap block, allocated with its handler's
// associated allocator (Asio's recycling allocator by default). It holds the handler, one node
// per source it waits on, and a decision: the first party to compare-and-swap `winner` from
// Undecided owns the operation and hands it its value. Nodes are linked into a source's lists
// under that source's mutex only; a node whose operation was won elsewhere is skipped (and
// unlinked) by whoever meets it, and the operation unlinks the rest when it wakes.
//
// Completion is always posted to the handler's associated executor, never run inline and never
// under a lock. While an operation waits it keeps outstanding work on that executor and is listed
// in a service of the executor's execution context; when the context is destroyed the service
// destroys every operation still waiting without invoking it (as Asio does for its own pending
// operations), which releases the coroutine frames and whatever they own.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/system_executor.hpp>

namespace rendezvous {

// Identifies one registered taker; unique in the process, never 0.
using TakerId = std::uint64_t;

namespace detail {

class Source;
struct Op;
struct Node;

// Doubly linked FIFO of nodes; guarded by the owning source's mutex.
struct List {
    Node* head = nullptr;
    Node* tail = nullptr;
    std::size_t size = 0;

    void PushBack(Node* node);
    void Remove(Node* node);
};

// The lock of one source. Held only for a few list operations, so a contender spins briefly before
// it sleeps: on a busy server most contention is over before a sleep and a wake-up through the
// kernel would even start.
class Mutex {
public:
    void lock() {
        int expected = 0;
        if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            return;
        }
        for (int spin = 0; spin < spinLimit; ++spin) {
            pause();
            expected = 0;
            if (state_.load(std::memory_order_relaxed) == 0 &&
                state_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
                return;
            }
        }
        // 2: held, and someone may sleep on it.
        while (state_.exchange(2, std::memory_order_acquire) != 0) {
            state_.wait(2, std::memory_order_relaxed);
        }
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) {
            state_.notify_one();
        }
    }

private:
    static constexpr int spinLimit = 100;
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::atomic<int> state_{0};
};

// One registration of an operation on one source.
struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    List* list = nullptr;
    // The source the node is linked in, null when unlinked. Written under that source's mutex;
    // read without it to skip the lock when the node is already out.
    std::atomic<Source*> source{nullptr};
    // Per-taker count of linked nodes, kept under the source's mutex; null for signal waits.
    std::uint32_t* linkCount = nullptr;
    Op* op = nullptr;
    int index = 0;
};

// Registration of a take (plain or inside a select).
struct TakeNode : Node {
    TakerId taker = 0;
    // Moves (or, for a fan-out, which hands one value to many, copies) the source's value (a
    // pointer to the case's value type) into the operation's result. Called by the party that won
    // the operation, under the source's mutex.
    void (*deliver)(TakeNode& node, void* value, bool copy) = nullptr;
};

// What a case's attempt on its source did.
enum class Outcome {
    Won,     // the operation took a value here; the caller releases its decision hold
    Lost,    // the operation was already decided elsewhere; stop registering
    Linked,  // the node now waits on the source
};

// Anything an operation can wait on. Each source has its own small mutex.
class Source {
public:
    // Unlinks node from the source that holds it; false when it was no longer linked.
    // Takes that source's mutex; the source must still exist while node is linked.
    static bool Unlink(Node& node);

protected:
    // The caller holds mutex_.
    void LinkLocked(List& list, Node& node);
    void UnlinkLocked(Node& node);

    mutable Mutex mutex_;
};

class WaiterService;

inline constexpr int Undecided = -1;
inline constexpr int Cancelled = -2;

// The type-independent part of a waiting operation.
struct Op {
    using Fn = void (*)(Op*);

    // Index of the case that won, Undecided, or Cancelled by context shutdown.
    std::atomic<int> winner{Undecided};
    // Holds that must be released before the operation completes: one for its registration pass,
    // one for its decision. The last release posts the completion.
    std::atomic<int> holds{2};
    Fn finish = nullptr;            // posts the completion; no lock may be held
    bool (*cancel)(Op*) = nullptr;  // at context shutdown: true when nobody else owns it
    Fn destroy = nullptr;           // frees the operation without invoking its handler
    boost::asio::execution_context* context = nullptr;
    WaiterService* service = nullptr;  // set while listed in the context's waiter service
    Op* servicePrev = nullptr;
    Op* serviceNext = nullptr;

    bool TryWin(int index) {
        int expected = Undecided;
        return winner.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
    }
    bool Decided() const { return winner.load(std::memory_order_acquire) != Undecided; }
    void Release() {
        if (holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            finish(this);
        }
    }
    // Lists the operation in its context's waiter service before it is first linked anywhere.
    // Called under a source's mutex; takes the service's mutex inside it.
    void Enroll();
    // Leaves the waiter service; called by finish before posting.
    void Leave();
};

// Set while a loop runs woken waits by itself (a fan-out's flush): an operation whose completion
// may run on the calling thread can then run it at once instead of posting it. Whoever runs one
// clears it meanwhile (Take), so a completion that starts another wait posts as usual.
class ResumeHere {
public:
    ResumeHere() : previous_(active()) { active() = true; }
    ~ResumeHere() { active() = previous_; }
    ResumeHere(const ResumeHere&) = delete;
    ResumeHere& operator=(const ResumeHere&) = delete;

    // True (and cleared until Restore) when the calling thread may run a completion now.
    static bool Take() { return std::exchange(active(), false); }
    static void Restore() { active() = true; }

private:
    static bool& active() {
        thread_local bool on = false;
        return on;
    }
    bool previous_;
};

// Per execution context: the operations waiting in it, destroyed at context shutdown.
class WaiterService : public boost::asio::execution_context::service {
public:
    using key_type = WaiterService;
    static inline boost::asio::execution_context::id id;

    explicit WaiterService(boost::asio::execution_context& context);
    ~WaiterService() override;

    void Add(Op* op);
    void Remove(Op* op);

private:
    void shutdown() override;
    void destroyAll();

    std::mutex mutex_;
    Op* head_ = nullptr;
};

template <class Handler>
using HandlerExecutor = boost::asio::associated_executor_t<Handler, boost::asio::system_executor>;

template <class Handler>
using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
    std::declval<HandlerExecutor<Handler>>(), boost::asio::execution::outstanding_work.tracked))>;

template <class Handler, class T>
using HandlerAllocator = typename std::allocator_traits<boost::asio::associated_allocator_t<
    Handler, boost::asio::recycling_allocator<void>>>::template rebind_alloc<T>;

// Handler and tracked executor of one waiting operation.
template <class Handler>
struct Completion {
    explicit Completion(Handler&& h)
        : handler(std::move(h))
        , work(boost::asio::prefer(
              boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
              boost::asio::execution::outstanding_work.tracked)) {}

    boost::asio::execution_context* Context() const {
        return &boost::asio::query(work, boost::asio::execution::context);
    }

    Handler handler;
    WorkExecutor<Handler> work;
};

template <class OpT, class Handler, class... Args>
OpT* NewOp(Handler&& handler, Args&&... args) {
    HandlerAllocator<std::decay_t<Handler>, OpT> alloc(
        boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
    using Traits = std::allocator_traits<decltype(alloc)>;
    OpT* op = Traits::allocate(alloc, 1);
    try {
        ::new (static_cast<void*>(op)) OpT(std::move(handler), std::forward<Args>(args)...);
    } catch (...) {
        Traits::deallocate(alloc, op, 1);
        throw;
    }
    return op;
}

// Frees op (memory returned before the upcall, so it can be recycled) and returns its handler.
template <class OpT>
auto DeleteOp(OpT* op) {
    auto handler = std::move(op->completion.handler);
    HandlerAllocator<decltype(handler), OpT> alloc(
        boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
    op->~OpT();
    std::allocator_traits<decltype(alloc)>::deallocate(alloc, op, 1);
    return handler;
}

// The posted completion of op: invoked, it runs OpT::Complete; destroyed unrun (its context is
// going away), it runs OpT::Abandon.
template <class OpT>
class Resume {
public:
    explicit Resume(OpT* op) : op_(op) {}
    Resume(Resume&& other) noexcept : op_(std::exchange(other.op_, nullptr)) {}
    Resume& operator=(Resume&&) = delete;
    ~Resume() {
        if (op_ != nullptr) {
            OpT::Abandon(op_);
        }
    }
    void operator()() { OpT::Complete(std::exchange(op_, nullptr)); }

private:
    OpT* op_;
};

// Leaves the waiter service and posts op's completion to its handler's executor.
template <class OpT>
void PostResume(Op* base) {
    auto* op = static_cast<OpT*>(base);
    op->Leave();
    auto work = op->completion.work;
    boost::asio::post(work, Resume<OpT>(op));
}

// Posts handler(value) to the handler's executor; for operations that finish without waiting.
template <class Handler, class V>
void PostImmediate(Handler&& handler, V value) {
    auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
    boost::asio::post(ex, [h = std::forward<Handler>(handler), v = std::move(value)]() mutable {
        std::move(h)(std::move(v));
    });
}

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

// The value a case's source hands over (a pointer to the case's value type): a copy when the
// source hands one value to many (copy) and the case can make one, else the case's own extract.
template <class Case>
typename Case::Value TakeValue(void* value, bool copy) {
    if constexpr (requires { Case::Copy(value); }) {
        if (copy) {
            return Case::Copy(value);
        }
    }
    return Case::Extract(value);
}

// A take over several cases; with one case and a non-variant Result it is a plain take.
// Each case provides `Value`, `static Value Extract(void*)` and `Outcome Attempt(TakeNode&)`;
// a case whose source hands one value to many also provides `static Value Copy(void*)`.
template <class Handler, class Result, class... Cases>
struct SelectOp final : Op {
    static constexpr std::size_t N = sizeof...(Cases);
    using CaseTuple = std::tuple<Cases...>;

    SelectOp(Handler&& h, CaseTuple c) : completion(std::move(h)), cases(std::move(c)) {
        finish = &PostResume<SelectOp>;
        cancel = &cancelOp;
        destroy = &destroyOp;
        context = completion.Context();
        initNodes(std::index_sequence_for<Cases...>{});
    }

    // Tries the cases in the given order until one takes a value or the operation is decided
    // elsewhere, then drops the registration hold.
    void Start(const std::array<std::uint8_t, N>& order) {
        for (std::uint8_t i : order) {
            Outcome outcome = attempt(i, std::index_sequence_for<Cases...>{});
            if (outcome == Outcome::Won) {
                Release();  // the decision hold: this pass decided it
                break;
            }
            if (outcome == Outcome::Lost) {
                break;
            }
        }
        Release();
    }

    static void Complete(SelectOp* op) {
        op->unlinkAll();
        Result result = std::move(*op->result);
        auto handler = DeleteOp(op);
        std::move(handler)(std::move(result));
    }
    static void Abandon(SelectOp* op) {
        op->unlinkAll();
        auto handler = DeleteOp(op);
    }

    Completion<Handler> completion;
    CaseTuple cases;
    std::array<TakeNode, N> nodes;
    std::optional<Result> result;

private:
    template <std::size_t I>
    static void deliver(TakeNode& node, void* value, bool copy) {
        auto* self = static_cast<SelectOp*>(node.op);
        using Case = std::tuple_element_t<I, CaseTuple>;
        if constexpr (IsVariant<Result>::value) {
            self->result.emplace(std::in_place_index<I>, TakeValue<Case>(value, copy));
        } else {
            self->result.emplace(TakeValue<Case>(value, copy));
        }
    }

    template <std::size_t... I>
    void initNodes(std::index_sequence<I...>) {
        ((nodes[I].op = this, nodes[I].index = static_cast<int>(I), nodes[I].deliver = &deliver<I>),
         ...);
    }

    template <std::size_t... I>
    Outcome attempt(std::size_t which, std::index_sequence<I...>) {
        Outcome outcome = Outcome::Lost;
        ((which == I ? (outcome = std::get<I>(cases).Attempt(nodes[I]), true) : false) || ...);
        return outcome;
    }

    void unlinkAll() {
        for (TakeNode& node : nodes) {
            Source::Unlink(node);
        }
    }

    static bool cancelOp(Op* op) { return op->TryWin(Cancelled); }
    static void destroyOp(Op* op) { Abandon(static_cast<SelectOp*>(op)); }
};

}  // namespace detail
}  // namespace rendezvous
