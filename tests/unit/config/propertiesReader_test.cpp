/*
 * Checks the properties reader against the rules of Java's format: separators, comments, continued
 * lines, escapes and line ends. Values stay strings, and keys keep their order and case.
 */
#include <gtest/gtest.h>

#include "config/readers.h"
#include "config/valueText.h"

namespace {

using namespace testing_support;

TEST(ParseProperties, JavaRules) {
    struct Case {
        std::string_view name;
        std::string_view text;
        config::Table want;
    };
    const Case cases[] = {
        {"separators",
         "a=1\nb:2\nc 3\nd = 4\ne\t:\t5\nf\n",
         {{"a", S("1")}, {"b", S("2")}, {"c", S("3")}, {"d", S("4")}, {"e", S("5")}, {"f", S("")}}},
        {"only the first separator counts",
         "a==b\nc: :d\ne f=g\n",
         {{"a", S("=b")}, {"c", S(":d")}, {"e", S("f=g")}}},
        {"comments and blank lines",
         "# one\n  ! two\n\n   \na=1 # not a comment\n",
         {{"a", S("1 # not a comment")}}},
        {"continuation skips leading white space",
         "list = a, \\\n        b, \\\n   c\nnext=x\n",
         {{"list", S("a, b, c")}, {"next", S("x")}}},
        {"an even run of backslashes does not continue",
         "a=x\\\\\nb=y\n",
         {{"a", S("x\\")}, {"b", S("y")}}},
        {"a comment line does not continue", "# c \\\na=1\n", {{"a", S("1")}}},
        {"continued line may start with #", "a=1\\\n#2\n", {{"a", S("1#2")}}},
        {"backslash at the end of the file", "a=1\\", {{"a", S("1")}}},
        {"escapes", "k\\ e\\=y\\:=\\t\\n\\r\\f\\q\\\\\n", {{"k e=y:", S("\t\n\r\fq\\")}}},
        {"unicode escapes",
         "u=\\u00e9\\ud83d\\ude00\\ud800x\n",
         {{"u", S("\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx")}}},
        {"line ends", "a=1\r\nb=2\rc=3", {{"a", S("1")}, {"b", S("2")}, {"c", S("3")}}},
        {"UTF-8, a bad byte replaced",
         "\xEF\xBB\xBFn\xC3\xA4me=\xFFok\n",
         {{"n\xc3\xa4me", S("\xef\xbf\xbdok")}}},
        {"duplicates kept in order", "port=1\nPORT=2\n", {{"port", S("1")}, {"PORT", S("2")}}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto table = config::ParseProperties(c.text);
        ASSERT_TRUE(table) << table.error().message;
        EXPECT_EQ(*table, c.want) << config::Describe(*table);
    }
}

TEST(ParseProperties, MalformedUnicodeEscapeFails) {
    const auto table = config::ParseProperties("a=1\nb=\\u12g4\n");
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message, "line 2: malformed \\uxxxx encoding");
}

}  // namespace
