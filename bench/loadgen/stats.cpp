#include "stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace loadgen {
namespace {

// The closing blank is required, so a number cut off at the end of the text is refused instead of
// being read short.
template <typename Int>
bool readField(std::string_view& rest, Int& out) {
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    if (ec != std::errc{} || end == rest.data() + rest.size() || *end != ' ') {
        return false;
    }
    rest.remove_prefix(std::size_t(end - rest.data()) + 1);
    return true;
}

// Needs a non-empty, ascending vector. Ranks count from 1: 100 samples at 0.50 give rank 50, index
// 49.
double percentileUs(const std::vector<std::int64_t>& sorted, double p) {
    auto rank = std::size_t(std::ceil(p * double(sorted.size())));
    return double(sorted[std::max<std::size_t>(rank, 1) - 1]) / 1000.0;
}

}  // namespace

std::string FormatText(const Stamp& stamp, std::size_t size) {
    std::string out = std::to_string(stamp.seq);
    out += ' ';
    out += std::to_string(stamp.sentNs);
    out += ' ';
    out += std::to_string(stamp.origin);
    out += ' ';
    // Only ever grows; resizing to a smaller size would cut the stamp.
    if (out.size() < size) {
        out.resize(size, 'x');
    }
    return out;
}

std::size_t TextSize(std::size_t size, std::size_t sizeMax, std::uint32_t origin,
                     std::uint64_t seq) {
    if (sizeMax <= size) {
        return size;
    }
    std::uint64_t x = (std::uint64_t(origin) << 32 | seq) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    return size + std::size_t(x % std::uint64_t(sizeMax - size + 1));
}

std::optional<Stamp> ParseText(std::string_view text) {
    Stamp s;
    if (!readField(text, s.seq) || !readField(text, s.sentNs) || !readField(text, s.origin)) {
        return std::nullopt;
    }
    return s;
}

DeliveryTracker::Outcome DeliveryTracker::Record(std::uint64_t seq) {
    // Guards the index below; strays change neither counter.
    if (seq >= seen_.size()) {
        return Outcome::OutOfRange;
    }
    if (seen_[seq]) {
        ++duplicates_;
        return Outcome::Duplicate;
    }
    seen_[seq] = true;
    ++unique_;
    return Outcome::First;
}

LatencySummary Summarize(std::vector<std::int64_t>& samples) {
    LatencySummary out;
    out.count = samples.size();
    // The percentiles and back() need at least one sample.
    if (samples.empty()) {
        return out;
    }
    std::sort(samples.begin(), samples.end());
    out.p50Us = percentileUs(samples, 0.50);
    out.p99Us = percentileUs(samples, 0.99);
    out.maxUs = double(samples.back()) / 1000.0;
    return out;
}

}  // namespace loadgen
