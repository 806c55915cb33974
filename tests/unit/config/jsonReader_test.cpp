/*
 * Checks that the JSON reader turns numbers into doubles, keeps an object's keys as an ordered
 * list, and places syntax errors by line and column.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "config/readers.h"
#include "config/valueText.h"

namespace {

using namespace testing_support;

TEST(ParseJson, EveryNumberIsFloatingPoint) {
    const auto table =
        config::ParseJson(R"({"a": 1, "b": -0, "c": 18446744073709551616, "d": 0.1, "e": 1e400,)"
                          R"( "f": [true, null, "x\u00e9"], "g": {"h": {}}})");
    ASSERT_TRUE(table) << table.error().message;
    // 18446744073709551616 is 2 to the 64th, too big for a 64-bit integer but exact as a double.
    // 1e400 exceeds the range of double and becomes infinity, not an error.
    const config::Table want{
        {"a", D(1)},
        {"b", D(-0.0)},
        {"c", D(18446744073709551616.0)},
        {"d", D(0.1)},
        {"e", D(std::numeric_limits<double>::infinity())},
        {"f", L({B(true), N(), S("x\xc3\xa9")})},
        {"g", T({{"h", T({})}})},
    };
    EXPECT_EQ(*table, want) << config::Describe(*table);
    // Negative and positive zero compare equal, so the table comparison cannot see the sign; entry
    // 1 is "b".
    EXPECT_TRUE(std::signbit(*(*table)[1].value.Get<double>()));
}

TEST(ParseJson, KeepsDuplicatesAndCaseVariantsInOrder) {
    const auto table = config::ParseJson(R"({"port": 1, "Port": 2, "port": 3})");
    ASSERT_TRUE(table);
    // Nothing is merged or overwritten, so choosing between repeated keys is left to whoever uses
    // the table.
    const config::Table want{{"port", D(1)}, {"Port", D(2)}, {"port", D(3)}};
    EXPECT_EQ(*table, want);
}

TEST(ParseJson, Failures) {
    // Columns start again on each line: in the second line of the fifth case, the 2 found in place
    // of a colon is at column 6. Valid JSON that is not an object gets a message without a
    // position.
    ExpectFailures(config::ParseJson,
                   {
                       {"", "incomplete JSON at line 1, column 1"},
                       {"[1, 2]", "the top level is not an object of keys"},
                       {"\"port\"", "the top level is not an object of keys"},
                       {"{\"a\": 1} {}", "extra data at line 1, column 10"},
                       {"{\"a\": 1,\n \"b\" 2}", "syntax error at line 2, column 6"},
                       {"{\"a\": 1,}", "syntax error at line 1, column 9"},
                   });
}

}  // namespace
