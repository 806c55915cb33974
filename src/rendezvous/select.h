#pragma once

// Select: one wait on several sources at once; exactly one case wins.
//
//   auto r = co_await rendezvous::Select(rng, rendezvous::Recv(texts), rendezvous::Recv(done));
//   if (r.index() == 0) { use(std::get<0>(r)); }
//
// Cases are tried in an order shuffled with rng, so when several are ready a uniformly random one
// wins; if none is ready the select waits on all of them, and the first hand-over decides it.
// Registrations of the losing cases are unlinked before the awaiting code resumes. Every source
// and Taker named in a case must outlive the select.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "rendezvous/fanout.h"
#include "rendezvous/queue.h"
#include "rendezvous/signal.h"
#include "rendezvous/waiter.h"

namespace rendezvous {

template <class T>
detail::TakeCase<T> Recv(Taker<T>& taker) {
    return taker.Case();
}
template <class T>
detail::FanoutCase<T> Recv(FanoutMember<T>& member) {
    return member.Case();
}
template <class T>
detail::FanoutCase<T> Recv(FanoutNode<T>& node) {
    return node.Case();
}
inline detail::DoneCase Recv(const std::shared_ptr<Done>& done) {
    return {done.get()};
}

// The value of the winning case, at the case's position; duplicates allowed.
template <class... Cases>
using SelectResult = std::variant<typename Cases::Value...>;

namespace detail {

template <std::size_t I, class Case, class Result>
void pollInto(const Case& c, std::optional<Result>& result) {
    if (auto value = c.Poll()) {
        result.emplace(std::in_place_index<I>, std::move(*value));
    }
}

template <std::size_t N, class Rng>
std::array<std::uint8_t, N> shuffledOrder(Rng& rng) {
    static_assert(N >= 1 && N <= 255);
    std::array<std::uint8_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) {
        order[i] = static_cast<std::uint8_t>(i);
    }
    for (std::size_t i = N - 1; i > 0; --i) {
        std::uniform_int_distribution<std::size_t> pick(0, i);
        std::swap(order[i], order[pick(rng)]);
    }
    return order;
}

struct InitSelect {
    template <class Handler, class Rng, class... Cases>
    void operator()(Handler&& handler, Rng* rng, Cases... cases) const {
        using OpT = SelectOp<std::decay_t<Handler>, SelectResult<Cases...>, Cases...>;
        auto order = shuffledOrder<sizeof...(Cases)>(*rng);
        auto* op = NewOp<OpT>(std::forward<Handler>(handler), std::tuple(cases...));
        op->Start(order);
    }
};

}  // namespace detail

// Select with any completion token; signature void(SelectResult<Cases...>). rng is used only
// while the select starts.
template <class Token, class Rng, class... Cases>
auto AsyncSelect(Token&& token, Rng& rng, Cases... cases) {
    return boost::asio::async_initiate<Token, void(SelectResult<Cases...>)>(detail::InitSelect{},
                                                                            token, &rng, cases...);
}

template <class Rng, class... Cases>
auto Select(Rng& rng, Cases... cases) {
    return AsyncSelect(DefaultToken{}, rng, cases...);
}

// The cases that are ready now, tried in a shuffled order as Select does; empty when none is.
// Never waits and never leaves a registration behind.
template <class Rng, class... Cases>
std::optional<SelectResult<Cases...>> TrySelect(Rng& rng, Cases... cases) {
    const auto order = detail::shuffledOrder<sizeof...(Cases)>(rng);
    const std::tuple<Cases...> all(cases...);
    std::optional<SelectResult<Cases...>> result;
    for (std::uint8_t which : order) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((which == I ? (detail::pollInto<I>(std::get<I>(all), result), true) : false) || ...);
        }
        (std::index_sequence_for<Cases...>{});
        if (result) {
            break;
        }
    }
    return result;
}

}  // namespace rendezvous
