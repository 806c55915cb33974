// Hand-over latency and throughput of the rendezvous queues, and the cost of a select round.
// Each benchmark runs its coroutines on one io_context driven by the benchmark's thread.

#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rendezvous/loops.h"
#include "rendezvous/select.h"

namespace {

namespace net = boost::asio;
using net::awaitable;
using rendezvous::Done;
using rendezvous::Recv;
using rendezvous::Select;
using rendezvous::Taker;
using IntQueue = rendezvous::Queue<int>;

// Takes and answers until done fires.
awaitable<void> echo(Taker<int> in, std::shared_ptr<IntQueue> out, std::shared_ptr<Done> done) {
    std::minstd_rand rng;
    for (;;) {
        auto r = co_await Select(rng, Recv(in), Recv(done));
        if (r.index() == 1) {
            co_return;
        }
        auto put = co_await out->Put(std::get<0>(r));
        benchmark::DoNotOptimize(put);
    }
}

awaitable<void> ping(benchmark::State* state, std::shared_ptr<IntQueue> out, Taker<int> in,
                     std::shared_ptr<Done> done) {
    int n = 0;
    for (auto _ : *state) {
        auto put = co_await out->Put(n++);
        benchmark::DoNotOptimize(put);
        int back = co_await in.Take();
        benchmark::DoNotOptimize(back);
    }
    done->Fire();
}

// One round trip: a put to a waiting select, and its answer put to a waiting take.
void BM_HandOverRoundTrip(benchmark::State& state) {
    net::io_context ctx(1);
    auto there = IntQueue::Make();
    auto back = IntQueue::Make();
    auto done = Done::Make();
    net::co_spawn(ctx, echo(there->RegisterTaker(), back, done), net::detached);
    net::co_spawn(ctx, ping(&state, there, back->RegisterTaker(), done), net::detached);
    ctx.run();
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_HandOverRoundTrip);

awaitable<void> sink(Taker<int> in, std::shared_ptr<Done> done) {
    std::minstd_rand rng;
    for (;;) {
        auto r = co_await Select(rng, Recv(in), Recv(done));
        if (r.index() == 1) {
            co_return;
        }
    }
}

awaitable<void> member(std::shared_ptr<rendezvous::Fanout<int>> f, std::shared_ptr<Done> done) {
    auto in = f->Join();
    std::minstd_rand rng;
    for (;;) {
        auto r = co_await Select(rng, Recv(in), Recv(done));
        if (r.index() == 1) {
            co_return;
        }
    }
}

// A publish: one value handed to N members waiting in selects on one loop. Items are
// hand-overs; their cost should not grow with N.
awaitable<void> publish(benchmark::State* state, std::shared_ptr<rendezvous::Fanout<int>> f,
                        int takers, std::shared_ptr<Done> done) {
    int n = 0;
    for (auto _ : *state) {
        std::size_t copies = co_await f->Publish(n);
        if (copies != static_cast<std::size_t>(takers)) {
            state->SkipWithError("a member missed a publish");
        }
        ++n;
    }
    done->Fire();
}

void BM_PublishToMembers(benchmark::State& state) {
    const int takers = static_cast<int>(state.range(0));
    rendezvous::Loops loops(1);
    rendezvous::SetLoops(&loops);
    rendezvous::SetCurrentLoop(0);
    net::io_context& ctx = loops.At(0);
    auto f = rendezvous::Fanout<int>::Make();
    auto done = Done::Make();
    for (int i = 0; i < takers; ++i) {
        net::co_spawn(ctx, member(f, done), net::detached);
    }
    ctx.poll();
    net::co_spawn(ctx, publish(&state, f, takers, done), net::detached);
    ctx.run();
    rendezvous::SetCurrentLoop(-1);
    rendezvous::SetLoops(nullptr);
    state.SetItemsProcessed(state.iterations() * takers);
}
BENCHMARK(BM_PublishToMembers)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

// Throughput to one taker: the putter and the taker alternate, each put finding the taker waiting.
awaitable<void> stream(benchmark::State* state, std::shared_ptr<IntQueue> q,
                       std::shared_ptr<Done> done) {
    int n = 0;
    for (auto _ : *state) {
        auto put = co_await q->Put(n++);
        benchmark::DoNotOptimize(put);
    }
    done->Fire();
}

void BM_StreamToOneTaker(benchmark::State& state) {
    net::io_context ctx(1);
    auto q = IntQueue::Make();
    auto done = Done::Make();
    net::co_spawn(ctx, sink(q->RegisterTaker(), done), net::detached);
    net::co_spawn(ctx, stream(&state, q, done), net::detached);
    ctx.run();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamToOneTaker);

}  // namespace

BENCHMARK_MAIN();
