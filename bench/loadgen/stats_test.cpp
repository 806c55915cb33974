#include "stats.h"

#include <algorithm>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "options.h"

namespace loadgen {
namespace {

TEST(Text, StampRoundTripAndPadding) {
    Stamp s{12345, 987654321012, 42};
    auto text = FormatText(s, 64);
    EXPECT_EQ(text.size(), 64u);
    // The stamp with its blanks takes 5+1+12+1+2+1 = 22 bytes, so 42 of the 64 are padding.
    EXPECT_TRUE(text.starts_with("12345 987654321012 42 xxx"));
    auto back = ParseText(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seq, s.seq);
    EXPECT_EQ(back->sentNs, s.sentNs);
    EXPECT_EQ(back->origin, s.origin);
    // A size below the stamp's length keeps the whole stamp.
    EXPECT_EQ(FormatText(s, 1), "12345 987654321012 42 ");

    // "12 34 56" has all three numbers but lacks the closing blank, and 99999999999 does not fit
    // the 32-bit origin.
    for (std::string_view bad : {"", "12 34", "12 34 56", "a 1 2 ", "1 2 99999999999 "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseText(bad));
    }
}

TEST(Text, SizesSpreadOverTheRangeAndRepeat) {
    EXPECT_EQ(TextSize(64, 64, 7, 3), 64u);
    EXPECT_EQ(TextSize(64, 10, 7, 3), 64u);  // no range: the size alone
    std::vector<int> quarters(4, 0);
    for (std::uint32_t origin = 0; origin < 100; ++origin) {
        for (std::uint64_t seq = 0; seq < 10; ++seq) {
            auto n = TextSize(64, 1024, origin, seq);
            ASSERT_GE(n, 64u);
            ASSERT_LE(n, 1024u);
            EXPECT_EQ(n, TextSize(64, 1024, origin, seq));
            ++quarters[(n - 64) * 4 / 961];
        }
    }
    for (int q : quarters) {  // 1,000 sizes: about 250 in each quarter of the range
        EXPECT_GT(q, 180);
    }
}

// A count of 3 covers 0 to 2, so 3 is the first number outside. Only first arrivals raise Unique.
TEST(Tracker, CountsFirstsDuplicatesAndStrays) {
    DeliveryTracker t(3);
    EXPECT_EQ(t.Record(0), DeliveryTracker::Outcome::First);
    EXPECT_EQ(t.Record(2), DeliveryTracker::Outcome::First);
    EXPECT_EQ(t.Record(0), DeliveryTracker::Outcome::Duplicate);
    EXPECT_EQ(t.Record(3), DeliveryTracker::Outcome::OutOfRange);
    EXPECT_EQ(t.Unique(), 2u);
    EXPECT_EQ(t.Duplicates(), 1u);
}

TEST(Percentiles, NearestRank) {
    std::vector<std::int64_t> samples(100);
    std::iota(samples.begin(), samples.end(), 1);
    // Shuffled so that the result depends on Summarize doing its own sort.
    std::shuffle(samples.begin(), samples.end(), std::mt19937(1));
    for (auto& s : samples) {
        s *= 1000;  // 1..100 microseconds
    }
    auto sum = Summarize(samples);
    EXPECT_EQ(sum.count, 100u);
    EXPECT_DOUBLE_EQ(sum.p50Us, 50);
    EXPECT_DOUBLE_EQ(sum.p99Us, 99);
    EXPECT_DOUBLE_EQ(sum.maxUs, 100);

    // With one sample each percentile has rank 1, so both give 2500 ns as 2.5 microseconds.
    std::vector<std::int64_t> one{2500};
    auto single = Summarize(one);
    EXPECT_DOUBLE_EQ(single.p50Us, 2.5);
    EXPECT_DOUBLE_EQ(single.p99Us, 2.5);
    std::vector<std::int64_t> none;
    EXPECT_EQ(Summarize(none).count, 0u);
}

TEST(Options, ParsesOrSaysWhy) {
    struct Case {
        std::string_view name;
        std::vector<std::string> args;
        std::string error;  // empty: accepted
    };
    // 70000 does not fit the 16-bit port. With 254 source addresses the last byte, 2 + i % 254,
    // would reach 255.
    const Case cases[] = {
        {"fanout",
         {"--mode", "fanout", "--port", "9000", "--subscribers", "10000", "--channels", "10",
          "--rate", "12.5"},
         ""},
        {"unknown option", {"--bogus", "1"}, "unknown option --bogus"},
        {"missing value", {"--port"}, "missing value for --port"},
        {"bad number", {"--port", "70000"}, "bad value for --port: 70000"},
        {"bad mode", {"--mode", "storm"}, "bad value for --mode: storm"},
        {"uneven channels",
         {"--subscribers", "10", "--channels", "3"},
         "--subscribers must be a multiple of --channels"},
        {"too many source addresses", {"--source-addrs", "254"}, "a value is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        std::string error;
        EXPECT_EQ(ParseOptions(c.args, o, error), c.error.empty());
        EXPECT_EQ(error, c.error);
    }
    // Parses the first row again to check the stored values, so the accepted fanout case must stay
    // first in the table.
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions(cases[0].args, o, error));
    EXPECT_EQ(o.port, 9000);
    EXPECT_EQ(o.subscribers, 10000);
    EXPECT_EQ(o.channels, 10);
    EXPECT_DOUBLE_EQ(o.rate, 12.5);
}

}  // namespace
}  // namespace loadgen
