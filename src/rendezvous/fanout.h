#pragma once

// Fanout<T>: one value handed to every member, members living on the process's event loops.
//
// A publish crosses once to each loop that has members, not once per member (the publisher's
// own loop runs its part at once): the loop puts the value into each of its members' inboxes,
// wakes the members waiting in a select with one flush (a busy member takes from its inbox when
// it next takes), and reports back when every one of them has taken its copy or left. The publish
// completes when every loop has reported. A member that joins while publishes are in flight joins
// each of them (it is owed their values, oldest first), on whichever loop it joins.
//
// A member is joined, taken from and left on its own loop's thread only; its inbox never holds
// more than the publishes in flight. Publishes may start on any thread.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "rendezvous/loops.h"
#include "rendezvous/waiter.h"

namespace rendezvous {

template <class T>
class Fanout;

namespace detail {

// One loop's part of a publish.
struct FanoutShare {
    bool counted = false;     // the loop still has to report (guarded by the fan-out's mutex)
    bool handOutDue = false;  // the loop's hand-out has not run yet (that loop's thread)
    std::size_t pending = 0;  // members of the loop owed the value (that loop's thread)
    std::size_t copies = 0;   // copies taken on the loop since its last report (its thread)
};

// A publish in flight, linked in its fan-out's list until every loop has reported.
template <class T>
struct FanoutPublish {
    using Finish = void (*)(FanoutPublish*, std::size_t copies);

    FanoutPublish(T v, Finish f) : value(std::move(v)), finish(f) {}

    T value;
    Finish finish;
    std::uint64_t seq = 0;
    std::size_t loopsPending = 0;  // guarded by the fan-out's mutex
    std::size_t copies = 0;        // guarded by the fan-out's mutex
    std::vector<FanoutShare> shares;
    FanoutPublish* prev = nullptr;
    FanoutPublish* next = nullptr;
};

template <class Handler, class T>
struct FanoutPublishOp final : FanoutPublish<T> {
    FanoutPublishOp(Handler&& h, T v)
        : FanoutPublish<T>(std::move(v), &complete), completion(std::move(h)) {}

    static void complete(FanoutPublish<T>* base, std::size_t copies) {
        auto* op = static_cast<FanoutPublishOp*>(base);
        auto work = std::move(op->completion.work);
        auto handler = std::move(op->completion.handler);
        delete op;
        boost::asio::post(work,
                          [h = std::move(handler), copies]() mutable { std::move(h)(copies); });
    }

    Completion<Handler> completion;
};

// One member: its place in its loop's list, its inbox and the select waiting on it.
template <class T>
struct FanoutMember : Source {
    FanoutMember(Fanout<T>* f, std::uint32_t l, bool o) : fanout(f), loop(l), owned(o) {}

    Fanout<T>* fanout;
    const std::uint32_t loop;
    const bool owned;              // allocated by Join (else embedded in a FanoutNode)
    std::uint64_t joinedUpTo = 0;  // publishes up to this number were joined, not handed out
    FanoutMember* prev = nullptr;  // the loop's list (that loop's thread)
    FanoutMember* next = nullptr;
    // Publishes owed to this member, oldest first, and the member's select waiting for one (at
    // most one). Touched on the member's loop thread only; the select machinery links and
    // unlinks under mutex_, which the passes over all members of a loop skip.
    std::vector<FanoutPublish<T>*> inbox;
    List waiting;

    using Source::LinkLocked;
    using Source::mutex_;
    using Source::UnlinkLocked;
};

template <class T>
struct FanoutCase;

}  // namespace detail

// A member of a fan-out: joined on the calling thread's loop, which must be the loop the member
// is used on. Leaves when destroyed or Reset: the publishes it still owed no longer wait for it.
// Move-only.
template <class T>
class FanoutMember {
public:
    FanoutMember() = default;
    FanoutMember(FanoutMember&& other) noexcept
        : fanout_(std::move(other.fanout_)), member_(std::exchange(other.member_, nullptr)) {}
    FanoutMember& operator=(FanoutMember&& other) noexcept {
        if (this != &other) {
            Reset();
            fanout_ = std::move(other.fanout_);
            member_ = std::exchange(other.member_, nullptr);
        }
        return *this;
    }
    FanoutMember(const FanoutMember&) = delete;
    FanoutMember& operator=(const FanoutMember&) = delete;
    ~FanoutMember() { Reset(); }

    void Reset() {
        if (member_ != nullptr) {
            fanout_->leave(std::exchange(member_, nullptr));
        }
        fanout_.reset();
    }
    explicit operator bool() const { return member_ != nullptr; }

    // The oldest value owed to this member, without waiting; empty when none is.
    std::optional<T> TryTake() { return fanout_->tryTake(*member_); }

    detail::FanoutCase<T> Case() const { return {member_}; }

private:
    friend class Fanout<T>;
    FanoutMember(std::shared_ptr<Fanout<T>> f, detail::FanoutMember<T>* m)
        : fanout_(std::move(f)), member_(m) {}

    std::shared_ptr<Fanout<T>> fanout_;
    detail::FanoutMember<T>* member_ = nullptr;
};

// A member embedded in its owner, so that joining allocates nothing: joined with
// Fanout::JoinInto on its loop's thread, used and left there. Neither copied nor moved.
template <class T>
class FanoutNode {
public:
    FanoutNode() = default;
    FanoutNode(const FanoutNode&) = delete;
    FanoutNode& operator=(const FanoutNode&) = delete;
    ~FanoutNode() { Reset(); }

    void Reset() {
        if (node_) {
            fanout_->leave(&*node_);
            node_.reset();
        }
        fanout_.reset();
    }
    explicit operator bool() const { return node_.has_value(); }

    // The oldest value owed to this member, without waiting; empty when none is.
    std::optional<T> TryTake() { return fanout_->tryTake(*node_); }

    detail::FanoutCase<T> Case() { return {&*node_}; }

private:
    friend class Fanout<T>;
    std::shared_ptr<Fanout<T>> fanout_;
    std::optional<detail::FanoutMember<T>> node_;
};

template <class T>
class Fanout : public std::enable_shared_from_this<Fanout<T>> {
    struct makeKey {};
    using InFlight = detail::FanoutPublish<T>;
    using Member = detail::FanoutMember<T>;

public:
    explicit Fanout(makeKey) {}
    static std::shared_ptr<Fanout> Make() { return std::make_shared<Fanout>(makeKey{}); }
    Fanout(const Fanout&) = delete;
    Fanout& operator=(const Fanout&) = delete;

    // Joins on the calling thread's loop (CurrentLoop(), which must be one of CurrentLoops()),
    // and joins every publish in flight.
    FanoutMember<T> Join() {
        auto* member = new Member(this, static_cast<std::uint32_t>(CurrentLoop()), true);
        link(member);
        return FanoutMember<T>(this->shared_from_this(), member);
    }
    // The same with a member embedded in its owner.
    void JoinInto(FanoutNode<T>& node) {
        node.Reset();
        node.fanout_ = this->shared_from_this();
        link(&node.node_.emplace(this, static_cast<std::uint32_t>(CurrentLoop()), false));
    }

    // Hands value to every member; completes when each member joined before it completes has
    // taken a copy or left. Signature void(std::size_t copies).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto Publish(T value, Token&& token = {}) {
        return boost::asio::async_initiate<Token, void(std::size_t)>(initPublish{}, token, this,
                                                                     std::move(value));
    }

    // Members joined and not yet left, over all loops.
    std::size_t Members() const {
        std::lock_guard hold(mutex_);
        std::size_t n = 0;
        for (const LoopList& list : loops_) {
            n += list.count;
        }
        return n;
    }

private:
    friend class FanoutMember<T>;
    friend class FanoutNode<T>;
    friend struct detail::FanoutCase<T>;

    void link(Member* member) {
        const std::size_t loop = member->loop;
        {
            std::lock_guard hold(mutex_);
            if (loops_.empty()) {
                loops_.resize(CurrentLoops()->Count());
            }
            ++loops_[loop].count;
            member->joinedUpTo = seq_;
            for (InFlight* p = inFlight_; p != nullptr; p = p->next) {
                detail::FanoutShare& share = p->shares[loop];
                if (!share.counted) {
                    share.counted = true;
                    ++p->loopsPending;
                }
                ++share.pending;
                member->inbox.push_back(p);
            }
        }
        LoopList& list = loops_[loop];  // the vector is never resized again
        member->next = list.head;
        if (list.head != nullptr) {
            list.head->prev = member;
        }
        list.head = member;
    }

    struct LoopList {
        Member* head = nullptr;  // that loop's thread only
        bool flushDue = false;   // that loop's thread only
        std::size_t count = 0;   // mutex_
    };

    struct initPublish {
        template <class Handler>
        void operator()(Handler&& handler, Fanout* f, T value) const {
            using OpT = detail::FanoutPublishOp<std::decay_t<Handler>, T>;
            auto* op = new OpT(std::forward<Handler>(handler), std::move(value));
            f->start(op);
        }
    };

    void start(InFlight* p) {
        // The loops to hand out on; a publish allocates no list of them.
        boost::container::small_vector<std::size_t, 16> due;
        {
            std::lock_guard hold(mutex_);
            p->seq = ++seq_;
            p->shares.resize(loops_.size());
            for (std::size_t i = 0; i < loops_.size(); ++i) {
                if (loops_[i].count > 0) {
                    p->shares[i].counted = true;
                    p->shares[i].handOutDue = true;
                    due.push_back(i);
                }
            }
            p->loopsPending = due.size();
            if (!due.empty()) {
                p->next = inFlight_;
                if (inFlight_ != nullptr) {
                    inFlight_->prev = p;
                }
                inFlight_ = p;
            }
        }
        if (due.empty()) {
            p->finish(p, 0);
            return;
        }
        Loops& loops = *CurrentLoops();
        auto self = this->shared_from_this();
        const int here = CurrentLoop();
        for (std::size_t i : due) {
            if (static_cast<int>(i) == here) {
                handOut(*p, i);  // this thread runs the loop: no crossing needed
            } else {
                boost::asio::post(loops.At(i), [self, p, i] { self->handOut(*p, i); });
            }
        }
    }

    // On loop i: the value into the inbox of each member of the loop that did not join it. The
    // members waiting for a value are woken by one flush of the loop's members, which runs after
    // what the loop has queued now: hand-outs of the other publishes read meanwhile come first,
    // so a woken member finds them all and writes them together.
    void handOut(InFlight& p, std::size_t i) {
        detail::FanoutShare& share = p.shares[i];
        share.handOutDue = false;
        LoopList& list = loops_[i];
        for (Member* m = list.head; m != nullptr; m = m->next) {
            if (p.seq <= m->joinedUpTo) {
                continue;
            }
            // The member's state is touched on this loop's thread only: no lock is needed here,
            // where every member of the loop is visited.
            m->inbox.push_back(&p);
            ++share.pending;
        }
        if (share.pending > 0 && !list.flushDue) {
            list.flushDue = true;
            boost::asio::post(CurrentLoops()->At(i),
                              [self = this->shared_from_this(), i] { self->flush(i); });
        }
        settle(p, i);
    }

    // On loop i: each member waiting in a select takes the oldest value owed to it. The
    // publishes' reports go out before the woken members run, and the members run in stretches
    // with the loop's other work between them: a publish answered meanwhile reaches the members
    // that have not run yet before they write, and goes out in the same write.
    void flush(std::size_t i) {
        LoopList& list = loops_[i];
        list.flushDue = false;
        std::vector<detail::Op*> woken;
        for (Member* m = list.head; m != nullptr; m = m->next) {
            InFlight* p = nullptr;
            if (!m->inbox.empty() && m->waiting.head != nullptr) {
                std::lock_guard hold(m->mutex_);
                while (!m->inbox.empty() && m->waiting.head != nullptr) {
                    auto* node = static_cast<detail::TakeNode*>(m->waiting.head);
                    const bool won = node->op->TryWin(node->index);
                    m->UnlinkLocked(*node);
                    if (won) {
                        p = m->inbox.front();
                        m->inbox.erase(m->inbox.begin());
                        node->deliver(*node, &p->value, true);
                        woken.push_back(node->op);
                    }
                }
            }
            if (p != nullptr) {
                took(*p, i);
            }
        }
        resume(i, std::move(woken), 0);
    }

    static constexpr std::size_t resumeStretch = 16;

    static void resume(std::size_t i, std::vector<detail::Op*> woken, std::size_t from) {
        const std::size_t end = std::min(woken.size(), from + resumeStretch);
        // A woken wait that can go on right here (on this loop) does so, instead of posting.
        detail::ResumeHere here;
        for (std::size_t k = from; k < end; ++k) {
            woken[k]->Release();
        }
        if (end < woken.size()) {
            boost::asio::post(CurrentLoops()->At(i), [i, w = std::move(woken), end]() mutable {
                resume(i, std::move(w), end);
            });
        }
    }

    // Takes the oldest owed value for the member's own select; the caller is on its loop.
    detail::Outcome attempt(Member& m, detail::TakeNode& node) {
        InFlight* p = nullptr;
        {
            std::lock_guard hold(m.mutex_);
            if (m.inbox.empty()) {
                if (node.op->Decided()) {
                    return detail::Outcome::Lost;
                }
                node.op->Enroll();
                m.LinkLocked(m.waiting, node);
                return detail::Outcome::Linked;
            }
            if (!node.op->TryWin(node.index)) {
                return detail::Outcome::Lost;
            }
            p = m.inbox.front();
            m.inbox.erase(m.inbox.begin());
            node.deliver(node, &p->value, true);
        }
        took(*p, m.loop);
        return detail::Outcome::Won;
    }

    std::optional<T> tryTake(Member& m) {
        InFlight* p = nullptr;
        std::optional<T> out;
        {
            std::lock_guard hold(m.mutex_);
            if (m.inbox.empty()) {
                return out;
            }
            p = m.inbox.front();
            m.inbox.erase(m.inbox.begin());
            out.emplace(p->value);
        }
        took(*p, m.loop);
        return out;
    }

    void took(InFlight& p, std::size_t i) {
        ++p.shares[i].copies;
        --p.shares[i].pending;
        settle(p, i);
    }

    void leave(Member* m) {
        LoopList& list = loops_[m->loop];
        (m->prev != nullptr ? m->prev->next : list.head) = m->next;
        if (m->next != nullptr) {
            m->next->prev = m->prev;
        }
        {
            std::lock_guard hold(mutex_);
            --list.count;
        }
        std::vector<InFlight*> owed;
        {
            std::lock_guard hold(m->mutex_);
            while (m->waiting.head != nullptr) {
                m->UnlinkLocked(*m->waiting.head);
            }
            owed.swap(m->inbox);
        }
        const std::size_t loop = m->loop;
        if (m->owned) {
            delete m;
        }
        for (InFlight* p : owed) {
            --p->shares[loop].pending;
            settle(*p, loop);
        }
    }

    // Reports loop i's part of p once nothing on the loop is owed it any more; the last report
    // completes p.
    void settle(InFlight& p, std::size_t i) {
        detail::FanoutShare& share = p.shares[i];
        if (share.handOutDue || share.pending > 0) {
            return;
        }
        std::size_t copies = 0;
        {
            std::lock_guard hold(mutex_);
            if (!share.counted) {
                return;
            }
            share.counted = false;
            p.copies += std::exchange(share.copies, 0);
            if (--p.loopsPending > 0) {
                return;
            }
            (p.prev != nullptr ? p.prev->next : inFlight_) = p.next;
            if (p.next != nullptr) {
                p.next->prev = p.prev;
            }
            copies = p.copies;
        }
        p.finish(&p, copies);
    }

    mutable std::mutex mutex_;
    std::vector<LoopList> loops_;  // sized once, at the first join
    InFlight* inFlight_ = nullptr;
    std::uint64_t seq_ = 0;
};

namespace detail {

template <class T>
struct FanoutCase {
    using Value = T;
    static T Extract(void* value) { return *static_cast<const T*>(value); }
    static T Copy(void* value) { return *static_cast<const T*>(value); }
    Outcome Attempt(TakeNode& node) const { return member->fanout->attempt(*member, node); }
    std::optional<T> Poll() const { return member->fanout->tryTake(*member); }

    FanoutMember<T>* member;
};

}  // namespace detail
}  // namespace rendezvous
