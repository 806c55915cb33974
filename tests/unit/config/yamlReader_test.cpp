/*
 * Covers reading YAML at two levels: config::ResolveYamlScalar, which decides the type of one
 * plain scalar, and config::ParseYaml, which builds a table from a whole document. The document
 * tests add what a lone scalar cannot show: quotes and tags, duplicate keys, merge keys, empty
 * input and refused input. Tables are compared entry by entry in order, with helpers from
 * valueText.h.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "config/readers.h"
#include "config/valueText.h"

namespace {

using namespace testing_support;
using config::Format;

constexpr auto Y = Format::Yaml;

TEST(ResolveYamlScalar, Yaml11PlainForms) {
    struct Case {
        std::string_view text;
        config::Value want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Words count only in lower, capitalised or upper case, so nULL and yEs stay text. A leading 0
    // means octal: -017 is -(8 + 7) = -15, while 09 stays text because 9 is no octal digit. Colons
    // mean base 60: 190:20:30 is 190*3600 + 20*60 + 30 = 685230, and 1:60 stays text because a
    // later group must be below 60. A decimal integer past 64 bits becomes a double, but a
    // hexadecimal one stays text.
    const Case cases[] = {
        {"", N()},
        {"~", N()},
        {"null", N()},
        {"Null", N()},
        {"NULL", N()},
        {"nULL", S("nULL")},
        {"y", B(true)},
        {"Y", B(true)},
        {"yes", B(true)},
        {"Yes", B(true)},
        {"YES", B(true)},
        {"true", B(true)},
        {"True", B(true)},
        {"TRUE", B(true)},
        {"on", B(true)},
        {"On", B(true)},
        {"ON", B(true)},
        {"n", B(false)},
        {"N", B(false)},
        {"no", B(false)},
        {"No", B(false)},
        {"NO", B(false)},
        {"false", B(false)},
        {"False", B(false)},
        {"FALSE", B(false)},
        {"off", B(false)},
        {"Off", B(false)},
        {"OFF", B(false)},
        {"yEs", S("yEs")},
        {"0", I(0, Y)},
        {"-0", I(0, Y)},
        {"9000", I(9000, Y)},
        {"+12", I(12, Y)},
        {"-12", I(-12, Y)},
        {"1_000", I(1000, Y)},
        {"010", I(8, Y)},
        {"-017", I(-15, Y)},
        {"09", S("09")},
        {"0x2328", I(9000, Y)},
        {"-0x1_F", I(-31, Y)},
        {"0X1F", S("0X1F")},
        {"0x", S("0x")},
        {"0b1010", I(10, Y)},
        {"0b102", S("0b102")},
        {"190:20:30", I(685230, Y)},
        {"-1:30", I(-90, Y)},
        {"1:60", S("1:60")},
        {"9223372036854775807", I(9223372036854775807, Y)},
        {"-9223372036854775808", I(std::numeric_limits<std::int64_t>::min(), Y)},
        {"9223372036854775808", D(9223372036854775808.0)},
        {"0x8000000000000000", S("0x8000000000000000")},
        {"9000.9", D(9000.9)},
        {"-1.5", D(-1.5)},
        {".5", D(0.5)},
        {"1.", D(1.0)},
        {"1_000.5", D(1000.5)},
        {"1e3", D(1000.0)},
        {"6.8523015e+5", D(685230.15)},
        {"190:20:30.15", D(685230.0 + 0.15)},
        {".inf", D(inf)},
        {"-.Inf", D(-inf)},
        {"+.INF", D(inf)},
        {"1e999", D(inf)},
        {".", S(".")},
        {"1.2.3", S("1.2.3")},
        {"1e", S("1e")},
        {"inf", S("inf")},
        {"localhost", S("localhost")},
        {"1 2", S("1 2")},
        {"2001-12-14", S("2001-12-14")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(config::ResolveYamlScalar(c.text), c.want);
    }
    // NaN is not equal to itself, so these forms cannot sit in the table above and are checked
    // with isnan.
    for (const std::string_view nan : {".nan", ".NaN", ".NAN"}) {
        const config::Value value = config::ResolveYamlScalar(nan);
        const auto* d = value.Get<double>();
        // Get gives a null pointer for another type, so the test must stop before the dereference.
        ASSERT_NE(d, nullptr) << nan;
        EXPECT_TRUE(std::isnan(*d));
    }
}

TEST(ParseYaml, QuotedScalarsStayTextAndTagsDecide) {
    const auto table = config::ParseYaml(
        "a: \"9000\"\n"
        "b: '0x2328'\n"
        "c: \"\"\n"
        "d: !!str 12\n"
        "e: !!int 12\n"
        "f:\n"
        "g: [1, \"1\", ~, {h: yes}]\n");
    ASSERT_TRUE(table) << table.error().message;
    // Quotes keep a scalar as text even when it looks like a number or is empty, whereas f, with
    // nothing after its colon, is null. Plain scalars inside the nested list and map are resolved
    // as well, so yes becomes true.
    const config::Table want{
        {"a", S("9000")},
        {"b", S("0x2328")},
        {"c", S("")},
        {"d", S("12")},
        {"e", I(12, Y)},
        {"f", N()},
        {"g", L({I(1, Y), S("1"), N(), T({{"h", B(true)}})})},
    };
    EXPECT_EQ(*table, want) << config::Describe(*table);
}

TEST(ParseYaml, KeepsEveryKeyInFileOrder) {
    const auto table = config::ParseYaml("port: 1\nPort: 2\nport: 3\n1: one\n");
    ASSERT_TRUE(table);
    // The second port does not replace the first, and the key 1 is held as the text "1" although a
    // plain 1 as a value would be an integer.
    const config::Table want{
        {"port", I(1, Y)}, {"Port", I(2, Y)}, {"port", I(3, Y)}, {"1", S("one")}};
    EXPECT_EQ(*table, want) << config::Describe(*table);
}

TEST(ParseYaml, MergeKeysComeBeforeTheMapsOwnKeys) {
    const auto table = config::ParseYaml(
        "base: &base {port: 1, logLevel: 1}\n"
        "more: &more {port: 2, pingInterval: 2}\n"
        "<<: [*base, *more]\n"
        "logLevel: 3\n"
        "x: {<<: 5}\n");
    ASSERT_TRUE(table) << table.error().message;
    // Merged maps are placed in reverse of their listing, more before base, and ahead of the map's
    // own keys even though the << line comes third. Taking the last duplicate of each key then
    // gives port 1 from base, the first map listed, and logLevel 3 from the map itself. A << whose
    // value is not a map, as in x, is kept as an ordinary key.
    const config::Table want{
        {"port", I(2, Y)},
        {"pingInterval", I(2, Y)},
        {"port", I(1, Y)},
        {"logLevel", I(1, Y)},
        {"base", T({{"port", I(1, Y)}, {"logLevel", I(1, Y)}})},
        {"more", T({{"port", I(2, Y)}, {"pingInterval", I(2, Y)}})},
        {"logLevel", I(3, Y)},
        {"x", T({{"<<", I(5, Y)}})},
    };
    EXPECT_EQ(*table, want) << config::Describe(*table);
}

TEST(ParseYaml, EmptyDocumentsHaveNoKeys) {
    // A document that is only null counts as empty, while any other lone scalar, such as port in
    // the failures below, is refused.
    for (const std::string_view text : {"", "\n", "# only a comment\n", "~\n", "---\n"}) {
        const auto table = config::ParseYaml(text);
        ASSERT_TRUE(table) << text;
        EXPECT_TRUE(table->empty());
    }
}

// Each level names the one before it twice: 2^LEVELS values once the aliases are expanded.
std::string aliasBomb(int levels) {
    std::string text = "l0: &l0 [1]\n";
    // Starts at 1 so that every alias points at an anchor already written. The first pass adds
    // "l1: &l1 [*l0, *l0]".
    for (int i = 1; i <= levels; ++i) {
        const std::string name = std::to_string(i);
        const std::string before = std::to_string(i - 1);
        text.append("l").append(name).append(": &l").append(name);
        text.append(" [*l").append(before).append(", *l").append(before).append("]\n");
    }
    return text;
}

TEST(ParseYaml, Failures) {
    ExpectFailures(config::ParseYaml,
                   {
                       {"- a\n- b\n", "the top level is not a mapping of keys"},
                       {"port\n", "the top level is not a mapping of keys"},
                       {"a: [b\n", "error at line 2, column 1: end of sequence flow not found"},
                       {"? [a]\n: 1\n", "line 1, column 3: a key is not a scalar"},
                       {aliasBomb(30), "more than 100000 values after aliases"},
                   });
}

}  // namespace
