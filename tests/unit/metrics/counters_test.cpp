#include "metrics/counters.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using metrics::Event;

std::uint64_t total(Event e) {
    return metrics::Sum()[static_cast<std::size_t>(e)];
}

// Counts from many threads at once add up exactly, a scrape running meanwhile, and stay in the
// totals after their threads have ended.
TEST(Counters, ThreadsAddUpWhileScrapedAndOutliveTheirThreads) {
    const std::uint64_t deliveries = total(Event::Deliveries);
    const std::uint64_t bytes = total(Event::DeliveryBytes);
    constexpr int threads = 8;
    constexpr int perThread = 100'000;
    std::atomic<bool> done{false};
    std::thread scraper([&] {
        std::uint64_t last = 0;
        while (!done.load()) {
            const std::uint64_t now = total(Event::Deliveries);
            EXPECT_GE(now, last);  // a counter never goes back
            last = now;
        }
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([] {
            for (int i = 0; i < perThread; ++i) {
                metrics::Add(Event::Deliveries);
                metrics::Add(Event::DeliveryBytes, 3);
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    done = true;
    scraper.join();
    EXPECT_EQ(total(Event::Deliveries) - deliveries, std::uint64_t{threads} * perThread);
    EXPECT_EQ(total(Event::DeliveryBytes) - bytes, std::uint64_t{threads} * perThread * 3);
    EXPECT_EQ(total(Event::AcceptOther), 0u);
}

}  // namespace
