#pragma once

// What travels in a text and what the load generator counts about it: the stamp inside
// every text, the record of which texts one receiver has seen, and latency percentiles.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

// Carried at the start of every text: "<seq> <sentNs> <origin> ", then 'x' up to the size.
struct Stamp {
    std::uint64_t seq = 0;
    std::int64_t sentNs = 0;   // steady clock of the sending process
    std::uint32_t origin = 0;  // publisher or subscriber index
};

// A text of at least `size` bytes (longer only when the stamp itself is longer).
std::string FormatText(const Stamp& stamp, std::size_t size);
std::optional<Stamp> ParseText(std::string_view text);

// Size of text `seq` of sender `origin` when texts are spread over [size, sizeMax]: a fixed mix
// of the two numbers, so every run (and every server) gets the same sizes, evenly spread.
std::size_t TextSize(std::size_t size, std::size_t sizeMax, std::uint32_t origin,
                     std::uint64_t seq);

// Which sequence numbers in [0, count) one receiver has seen.
class DeliveryTracker {
public:
    enum class Outcome { First, Duplicate, OutOfRange };

    explicit DeliveryTracker(std::uint64_t count = 0) : seen_(count, false) {}
    Outcome Record(std::uint64_t seq);
    std::uint64_t Unique() const { return unique_; }
    std::uint64_t Duplicates() const { return duplicates_; }

private:
    std::vector<bool> seen_;
    std::uint64_t unique_ = 0;
    std::uint64_t duplicates_ = 0;
};

struct LatencySummary {
    std::uint64_t count = 0;
    double p50Us = 0;
    double p99Us = 0;
    double maxUs = 0;
};

// Nearest-rank percentiles of samples in nanoseconds; reorders `samples`.
LatencySummary Summarize(std::vector<std::int64_t>& samples);

}  // namespace loadgen
