// Frame codec throughput and the per-connection footprint.

#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>

#include "websocket/frame.h"

namespace {

// The buffer is filled once outside the loop, so allocation is not timed. Throughput counts
// payload bytes: iterations times the size argument.
void BM_Unmask(benchmark::State& state) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
    const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
    for (auto _ : state) {
        websocket::Unmask(data, mask);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Unmask)->Arg(16)->Arg(1024)->Arg(1 << 20);

void BM_ParseAndCheckHeader(benchmark::State& state) {
    // A complete masked text header without its payload: 0xfe is the mask bit plus 126, so the
    // length is the next two bytes, 0x0100 = 256, and the mask key follows. The dereference below
    // relies on it being complete.
    const std::uint8_t frame[] = {0x81, 0xfe, 0x01, 0x00, 1, 2, 3, 4};
    for (auto _ : state) {
        const auto parsed = websocket::ParseFrameHeader(frame);
        auto bad = websocket::CheckFrame(*parsed.header, false);
        benchmark::DoNotOptimize(bad);
    }
}
BENCHMARK(BM_ParseAndCheckHeader);

// Nothing is timed; the empty loop only satisfies the library, and the result is the counter. It
// covers the socket object itself, not kernel buffers.
void BM_ConnFootprint(benchmark::State& state) {
    for (auto _ : state) {
    }
    state.counters["sizeof_socket"] = sizeof(boost::asio::ip::tcp::socket);
}
BENCHMARK(BM_ConnFootprint)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
