#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "metrics/counters.h"

namespace {

// What a push side adds per batch it writes: the texts and their bytes. Run on several threads
// at once, each on its own slot, as the event loops do.
void BM_AddPerBatch(benchmark::State& state) {
    for (auto _ : state) {
        metrics::Add(metrics::Event::Deliveries, 1);
        metrics::Add(metrics::Event::DeliveryBytes, 64);
    }
}
BENCHMARK(BM_AddPerBatch)->ThreadRange(1, 8)->UseRealTime();

// For comparison: one atomic shared by every thread, incremented the same way.
void BM_SharedAtomicPerBatch(benchmark::State& state) {
    static std::atomic<std::uint64_t> deliveries{0};
    static std::atomic<std::uint64_t> bytes{0};
    for (auto _ : state) {
        deliveries.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(64, std::memory_order_relaxed);
    }
}
BENCHMARK(BM_SharedAtomicPerBatch)->ThreadRange(1, 8)->UseRealTime();

void BM_Sum(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(metrics::Sum());
    }
}
BENCHMARK(BM_Sum);

}  // namespace

BENCHMARK_MAIN();
