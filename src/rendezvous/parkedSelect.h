#pragma once

// ParkedSelect: a select kept in its owner and armed again for each wait, for an owner that
// waits without a coroutine (a connection whose idle state is an object, not a parked frame).
//
//   struct Conn : std::enable_shared_from_this<Conn> {
//       void onWin(int index);  // index 0: wait_.Take<0>() has the text, 1: the signal
//       rendezvous::ParkedSelect<Conn, &Conn::onWin, std::string, std::int64_t> wait_{loop};
//   };
//   wait_.Arm(rng, shared_from_this(), rendezvous::Recv(texts), rendezvous::Recv(signals));

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "rendezvous/select.h"
#include "rendezvous/waiter.h"

namespace rendezvous {

// One wait over one case per value type (in order), embedded in Owner and armed again for each
// wait: its decision, its node on each source and the places of the values are members, so a
// wait allocates nothing and parks no coroutine frame. Exactly one case wins each wait; a
// fan-out hands each member a copy of its value, a queue's value is moved over.
//
// Thread rule: Arm, Disarm, Take, OnWin and the destructor run on the owner's loop only, and
// Arm only while no wait is on (at first, after a call of OnWin, after a Disarm that returned
// true). The sources may be put to, published on and fired from any thread; each must outlive
// the wait or leave it unlinked (a Taker's Reset and a fan-out member's leave do).
//
// Lifetime: while a wait is on, the select holds its owner (keep), so an owner that a putter on
// another thread wakes is still there. The wait keeps no work on the loop: the loop is kept
// running by its own means (a server's loops are). When the loop's context is destroyed while
// the wait is on, or with its call posted and not run, keep is released and OnWin is never
// called. Values are default-constructible and move-assignable.
template <class Owner, void (Owner::*OnWin)(int), class... Values>
class ParkedSelect : private detail::Op {
    static constexpr std::size_t N = sizeof...(Values);

public:
    // `loop`: the io_context the owner runs on, to which the calls go.
    explicit ParkedSelect(boost::asio::io_context& loop) {
        finish = &finished;
        cancel = &cancelled;
        destroy = &destroyed;
        context = &loop;
        for (std::size_t i = 0; i < N; ++i) {
            nodes_[i].op = this;
            nodes_[i].index = static_cast<int>(i);
        }
    }
    ~ParkedSelect() { unlinkAll(); }
    ParkedSelect(const ParkedSelect&) = delete;
    ParkedSelect& operator=(const ParkedSelect&) = delete;

    // Starts a wait on the cases (from Recv, one per value type, in order), tried in an order
    // shuffled with rng as Select tries them; when none is ready the wait stays linked on all of
    // their sources. The win calls (keep.get()->*OnWin)(index) on the loop, the losing cases
    // unlinked and keep released by the select (the call itself holds the owner); the value is
    // then Take<index>(), and the select may be armed again, from OnWin or later. The call is
    // posted to the loop, never made inside Arm (a case ready at once lets the loop's other work
    // run first), and made at once only when the loop's own fan-out flush decided the wait.
    template <class Rng, class... Cases>
    void Arm(Rng& rng, std::shared_ptr<Owner> keep, Cases... cases) {
        static_assert(sizeof...(Cases) == N, "one case per value type");
        static_assert((std::is_same_v<typename Cases::Value, Values> && ...),
                      "each case takes its position's value type");
        winner.store(detail::Undecided, std::memory_order_relaxed);
        holds.store(2, std::memory_order_relaxed);
        keep_ = std::move(keep);
        const auto order = detail::shuffledOrder<N>(rng);
        const std::tuple<Cases...> all(cases...);
        for (std::uint8_t which : order) {
            detail::Outcome outcome = detail::Outcome::Lost;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                ((which == I ? (outcome = attempt<I>(std::get<I>(all)), true) : false) || ...);
            }
            (std::index_sequence_for<Cases...>{});
            if (outcome == detail::Outcome::Won) {
                Release();  // the decision hold: this pass decided it
                break;
            }
            if (outcome == detail::Outcome::Lost) {
                break;
            }
        }
        Release();
    }

    // Takes the wait back if nothing has won it yet: true when the wait is over without a call
    // (nothing linked, keep released, so the caller must hold the owner); false when a case has
    // won, whose call comes as Arm says.
    bool Disarm() {
        if (!TryWin(detail::Cancelled)) {
            return false;
        }
        unlinkAll();
        Leave();
        keep_.reset();
        return true;
    }

    // The value of the case that won, moved out: once per win, from the call on.
    template <std::size_t I>
    auto Take() {
        return std::move(std::get<I>(values_));
    }

private:
    template <std::size_t I, class Case>
    detail::Outcome attempt(const Case& c) {
        nodes_[I].deliver = &deliver<I, Case>;
        return c.Attempt(nodes_[I]);
    }

    template <std::size_t I, class Case>
    static void deliver(detail::TakeNode& node, void* value, bool copy) {
        auto* self = static_cast<ParkedSelect*>(node.op);
        std::get<I>(self->values_) = detail::TakeValue<Case>(value, copy);
    }

    void unlinkAll() {
        for (detail::TakeNode& node : nodes_) {
            detail::Source::Unlink(node);
        }
    }

    // On the loop: the losing nodes out, then the owner's call.
    static void run(ParkedSelect* self, Owner* owner, int index) {
        self->unlinkAll();
        (owner->*OnWin)(index);
    }

    // Runs on whichever thread decided the wait, with no lock held.
    static void finished(detail::Op* op) {
        auto* self = static_cast<ParkedSelect*>(op);
        self->Leave();
        const int index = self->winner.load(std::memory_order_acquire);
        std::shared_ptr<Owner> keep = std::move(self->keep_);
        if (detail::ResumeHere::Take()) {
            run(self, keep.get(), index);
            detail::ResumeHere::Restore();
            return;
        }
        auto& loop = *static_cast<boost::asio::io_context*>(self->context);
        boost::asio::post(loop,
                          [self, keep = std::move(keep), index] { run(self, keep.get(), index); });
    }

    static bool cancelled(detail::Op* op) { return op->TryWin(detail::Cancelled); }

    // The loop's context is going away with the wait on. Releasing keep may destroy the owner,
    // and this select with it: nothing of it is touched after.
    static void destroyed(detail::Op* op) {
        std::shared_ptr<Owner> keep = std::move(static_cast<ParkedSelect*>(op)->keep_);
    }

    std::array<detail::TakeNode, N> nodes_;
    std::tuple<Values...> values_;
    std::shared_ptr<Owner> keep_;
};

}  // namespace rendezvous
