/*
 * Holds two helpers to exact results: config::Quote, which turns bytes into a double-quoted
 * printable form, and config::ParseInteger, which takes digits, a base and a sign flag and gives a
 * signed 64-bit number or nothing.
 */
#include "config/text.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesQuotesControlsAndWhatDoesNotPrint) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"ini", R"("ini")"},
        {"[]", R"("[]")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"\xff\xc3", R"("\xff\xc3")"},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
        {"\xe2\x80\x8b\xef\xbb\xbf", R"("\u200b\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(config::Quote(c.text), c.want);
    }
}

TEST(ParseInteger, LimitsOfSixtyFourBits) {
    using Limits = std::numeric_limits<std::int64_t>;
    EXPECT_EQ(config::ParseInteger("9223372036854775807", 10, false), Limits::max());
    // The digits carry no sign, so 2^63 fits only when the flag says negative.
    EXPECT_EQ(config::ParseInteger("9223372036854775808", 10, true), Limits::min());
    EXPECT_EQ(config::ParseInteger("9223372036854775808", 10, false), std::nullopt);
    EXPECT_EQ(config::ParseInteger("9223372036854775809", 10, true), std::nullopt);
    EXPECT_EQ(config::ParseInteger("7fffffffffffffff", 16, false), Limits::max());
    EXPECT_EQ(config::ParseInteger("FFFFFFFFFFFFFFFFF", 16, false), std::nullopt);
    // Octal 777 is 7*64 + 7*8 + 7 = 511, negated by the flag.
    EXPECT_EQ(config::ParseInteger("777", 8, true), -511);
}

}  // namespace
