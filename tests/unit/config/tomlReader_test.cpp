/*
 * Runs config::ParseToml on short texts and compares either the whole table or the whole error
 * message. Expected tables are built with the one-letter helpers of valueText.h, and failing texts
 * go through its ExpectFailures.
 */
#include <gtest/gtest.h>

#include "config/readers.h"
#include "config/valueText.h"

namespace {

using namespace testing_support;
using config::Format;

TEST(ParseToml, ValuesAndFileOrder) {
    const auto table = config::ParseToml(
        "zeta = 9223372036854775807\n"
        "Port = 1\n"
        "port = 2.5\n"
        "when = 1979-05-27T07:32:00Z\n"
        "day = 1979-05-27\n"
        "list = [\"a\", 10, true]\n"
        "[alpha]\n"
        "x = 'y'\n");
    // Stops the test here on a failed parse, since the table is dereferenced below.
    ASSERT_TRUE(table) << table.error().message;
    // Entries stand in the order of the text, so zeta comes before alpha. Port and port are
    // separate keys, and dates arrive as text.
    const config::Table want{
        {"zeta", I(9223372036854775807, Format::Toml)},
        {"Port", I(1, Format::Toml)},
        {"port", D(2.5)},
        {"when", S("1979-05-27T07:32:00Z")},
        {"day", S("1979-05-27")},
        {"list", L({S("a"), I(10, Format::Toml), B(true)})},
        {"alpha", T({{"x", S("y")}})},
    };
    EXPECT_EQ(*table, want) << config::Describe(*table);
}

TEST(ParseToml, Failures) {
    // Positions are part of the match. The integer starts at column 8 and has 19 digits, so column
    // 27 is just past its end.
    ExpectFailures(config::ParseToml,
                   {
                       {"port = 1\nport = 2\n",
                        "Error while parsing key-value pair: cannot redefine existing integer "
                        "'port' at line 2, "
                        "column 8"},
                       {"port = 9223372036854775808\n",
                        "Error while parsing decimal integer: '9223372036854775808' is not "
                        "representable in 64 "
                        "bits at line 1, column 27"},
                       {"port = \n",
                        "Error while parsing key-value pair: expected value, saw '\\n' at line 1, "
                        "column 8"},
                   });
    // An empty text is a success with no entries.
    EXPECT_TRUE(config::ParseToml("")->empty());
}

}  // namespace
