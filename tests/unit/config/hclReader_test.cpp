/*
 * Exercises the HCL reader on both its native syntax and its JSON form, which yield the same kinds
 * of config values. Successful parses are compared as whole tables, so order and nesting count as
 * well, and failures are compared by full message with line and column.
 */
#include <gtest/gtest.h>

#include "config/readers.h"
#include "config/valueText.h"

namespace {

using namespace testing_support;
using config::Format;

// Integers carry the format they were read from; doubles, strings and booleans do not.
constexpr auto H = Format::Hcl;

TEST(ParseHcl, ValuesBlocksAndComments) {
    // The raw literal passes backslashes through, so the escapes are decoded by the parser and not
    // by C++.
    const auto table = config::ParseHcl(R"(# comment
port = 9000 // trailing comment
/* block
   comment */ "quoted key" = "a\tb\"\u00e9\101\x41${var.x["k"]}"
hex = 0x1F
octal = 010
negative = -12
real = 1.5e3
on = true
names = ["a", 10, false, {x = 1},]
service "web" "main" {
  port = 80, tls = false
}
nested = { inner = [] }
)");
    ASSERT_TRUE(table) << table.error().message;
    const config::Table want{
        {"port", I(9000, H)},
        {"quoted key", S("a\tb\"\xc3\xa9"
                         "AA${var.x[\"k\"]}")},
        {"hex", I(31, H)},
        {"octal", I(8, H)},
        {"negative", I(-12, H)},
        {"real", D(1500)},
        {"on", B(true)},
        {"names", L({S("a"), I(10, H), B(false), T({{"x", I(1, H)}})})},
        {"service", T({{"web", T({{"main", T({{"port", I(80, H)}, {"tls", B(false)}})}})}})},
        {"nested", T({{"inner", L({})}})},
    };
    EXPECT_EQ(*table, want) << config::Describe(*table);
}

TEST(ParseHcl, Heredocs) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view want;
    };
    // The newline before the anchor belongs to the value. With <<- the anchor's indentation is
    // removed if every line has it: under an anchor indented by 4, lines indented by 4 and 6
    // become 0 and 2, but lines with 4 and 2 stay as they are.
    const Case cases[] = {
        {"plain", "v = <<EOF\n  one\ntwo\nEOF\n", "  one\ntwo\n"},
        {"empty", "v = <<EOF\nEOF\n", ""},
        {"anchor at the end of the file", "v = <<EOF\nx\nEOF", "x\n"},
        {"indented", "v = <<-EOT\n    a\n      b\n    EOT\n", "a\n  b\n"},
        {"indented, one line less", "v = <<-EOT\n    a\n  b\n    EOT\n", "    a\n  b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = config::ParseHcl(c.text);
        ASSERT_TRUE(table) << table.error().message;
        EXPECT_EQ(*table, (config::Table{{"v", S(std::string(c.want))}}));
    }
}

TEST(ParseHcl, JsonForm) {
    const auto table = config::ParseHcl(R"({"port": 9000, "a": [1.5, null, "x\/y"], "b": {}})");
    ASSERT_TRUE(table) << table.error().message;
    // Here 9000 is an integer, unlike in ParseJson, while 1.5 is a double and null is kept as a
    // value.
    const config::Table want{{"port", I(9000, H)}, {"a", L({D(1.5), N(), S("x/y")})}, {"b", T({})}};
    EXPECT_EQ(*table, want) << config::Describe(*table);
}

TEST(ParseHcl, EmptyFileHasNoKeys) {
    // A file with only comments succeeds with an empty table.
    const auto table = config::ParseHcl("  # nothing\n");
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->empty());
}

TEST(ParseHcl, Failures) {
    // Unterminated strings, comments and heredocs are reported where they open, an unclosed object
    // where the text ends. 9223372036854775808 is one more than a signed 64-bit integer holds. In
    // the last case the brackets start at column 5, so the 512th is at 516 and the one too many at
    // 517.
    ExpectFailures(
        config::ParseHcl,
        {
            {"port = \"abc\n", "line 1, column 8: quoted string not terminated"},
            {"port =", "line 1, column 7: expected a value, found the end of the file"},
            {"port = other", "line 1, column 8: expected a value"},
            {"port 1", "line 1, column 6: expected = or { after the key"},
            {"a \"b\" = 1", "line 1, column 7: expected { after several keys, found ="},
            {"a = [1 2]", "line 1, column 8: expected , or ] in a list"},
            {"a { b = 1", "line 1, column 10: object not closed: expected }"},
            {"a = 9223372036854775808",
             "line 1, column 5: integer out of range: 9223372036854775808"},
            {"a = 08", "line 1, column 5: invalid octal number: 08"},
            {"a = 10s", "line 1, column 5: malformed number"},
            {"a = \"\\q\"", "line 1, column 6: invalid escape in a quoted string"},
            {"/* open", "line 1, column 1: comment not terminated"},
            {"v = <<EOF\nno end\n", "line 1, column 5: heredoc not terminated"},
            {"a = 1 }", "line 1, column 7: expected a key"},
            {"{\"a\" = 1}", "line 1, column 6: unexpected character \"=\""},
            {"{\"a\": 1} x", "line 1, column 10: unexpected word \"x\""},
            {"a = " + std::string(600, '['), "line 1, column 517: nesting deeper than 512 levels"},
        });
}

}  // namespace
