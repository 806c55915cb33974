/*
 * Runs json::ReadFirstValue over literal texts and checks what comes back: no value when the first
 * JSON value is malformed, otherwise a document whose Top is that value and whose Members list the
 * direct members of a top-level object. The tables pair a text with the expected kind, text or
 * integer, and SCOPED_TRACE names the row that failed. Results are tested for presence and member
 * count with ASSERT macros before they are dereferenced or indexed. The tests share no state, only
 * the helper that builds nested arrays.
 */
#include "json/reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using json::Kind;
using namespace std::string_literals;

// Puts inner inside depth arrays, so nested(2, "1") gives "[[1]]". The depth of the result is
// depth plus the depth of inner.
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ReadFirstValue, SyntaxErrors) {
    struct Case {
        std::string_view name;
        // Owns its bytes because nested() returns a temporary, which a view would outlive.
        std::string text;
    };
    // A value that is cut short fails as a whole: {"tag":"a" already holds a complete member, yet
    // nothing is returned for it.
    const Case cases[] = {
        {"empty", ""},
        {"white space only", " \t\r\n"},
        {"not json", "hello"},
        {"cut-short literal", "nul"},
        {"cut-short string", R"("abc)"},
        {"cut-short object", R"({"tag":"a")"},
        {"cut-short after colon", R"({"tag":)"},
        {"cut-short after comma", R"({"tag":"a",)"},
        {"cut-short key", R"({"ta)"},
        {"cut-short nested", R"({"a":[1,{"b":)"},
        {"trailing comma", R"({"tag":"a",})"},
        {"bad token inside", R"({"tag":x})"},
        {"single quotes", "{'tag':'a'}"},
        {"comment", R"(/*c*/ {"tag":"a"})"},
        {"raw control char in string", "\"a\x01\""},
        {"lone leading surrogate", R"("\ud800")"},
        {"lone trailing surrogate", R"("\udc00")"},
        {"leading surrogate then letter", R"("\ud800x")"},
        {"too deep", nested(json::MaxDepth + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(json::ReadFirstValue(c.text).has_value());
    }
}

TEST(ReadFirstValue, TopLevelKinds) {
    struct Case {
        std::string_view text;
        Kind kind;
    };
    // Reading ends with the first value, so what follows is not checked: "1 2" is a Number, and
    // "{} {" is an Object although the second brace is left open.
    const Case cases[] = {
        {"null", Kind::Null},        {" true ", Kind::Bool},   {"-1.5e3", Kind::Number},
        {R"("s")", Kind::String},    {"[1,[2]]", Kind::Array}, {"{}", Kind::Object},
        {"[] garbage", Kind::Array}, {"{} {", Kind::Object},   {"1 2", Kind::Number},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = json::ReadFirstValue(c.text);
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(doc->Top.Type, c.kind);
        // Array elements are not members: "[1,[2]]" gives an empty list just as "{}" does.
        EXPECT_TRUE(doc->Members.empty());
    }
}

TEST(ReadFirstValue, MembersInOrderWithDuplicatesAndCase) {
    auto doc = json::ReadFirstValue(
        R"({"tag":"a","TAG":5,"tag":null,"n\u0061me":"x\"\u00e9","b":false,"o":{"tag":"in"},)"
        R"("arr":[{"tag":1}],"":true} trailing text)");
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->Top.Type, Kind::Object);
    struct Want {
        std::string_view name;
        Kind kind;
        std::string_view text;
    };
    // Both "tag" members stay, in source order, and "TAG" is a separate name. The "tag" keys
    // inside "o" and "arr" are missing here because only direct members are listed. Text holds a
    // decoded string or the number as written, and is empty for the other kinds.
    const Want want[] = {
        {"tag", Kind::String, "a"}, {"TAG", Kind::Number, "5"},
        {"tag", Kind::Null, ""},    {"name", Kind::String, "x\"\u00e9"},
        {"b", Kind::Bool, ""},      {"o", Kind::Object, ""},
        {"arr", Kind::Array, ""},   {"", Kind::Bool, ""},
    };
    ASSERT_EQ(doc->Members.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(doc->Members[i].Name, want[i].name);
        EXPECT_EQ(doc->Members[i].Val.Type, want[i].kind);
        EXPECT_EQ(doc->Members[i].Val.Text, want[i].text);
    }
    // A Bool has an empty Text, so its value is checked apart: index 4 is "b" and index 7 is the
    // member with the empty key.
    EXPECT_FALSE(doc->Members[4].Val.Bool);
    EXPECT_TRUE(doc->Members[7].Val.Bool);
}

TEST(ReadFirstValue, Numbers) {
    struct Case {
        std::string_view text;
        // Empty when the number is outside the int64 range or is written with a fraction or
        // exponent, so 1e2 has no integer although it equals 100.
        std::optional<std::int64_t> integer;
    };
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"42", 42},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"1E+2", std::nullopt},
        {"-0.5e-7", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Once at the top level (the number ends the text) and once as a member.
        auto top = json::ReadFirstValue(c.text);
        auto obj = json::ReadFirstValue(R"({"n":)" + std::string(c.text) + "}");
        ASSERT_TRUE(top.has_value());
        ASSERT_TRUE(obj.has_value());
        ASSERT_EQ(obj->Members.size(), 1u);
        for (const json::Value* v : {&top->Top, &obj->Members[0].Val}) {
            EXPECT_EQ(v->Type, Kind::Number);
            EXPECT_EQ(v->Text, c.text);
            // Compares optionals, so a row with nullopt passes only if the reader left Int empty.
            EXPECT_EQ(v->Int, c.integer);
        }
    }
}

TEST(ReadFirstValue, StringsKeepRawBytesAndLongEscapedText) {
    // These bytes are not valid UTF-8, and the reader must hand them on unchanged, without
    // replacing or rejecting them.
    auto raw = json::ReadFirstValue("{\"tag\":\"a\xff\xC0\xAF\xED\xA0\x80z\"}");
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->Members.size(), 1u);
    EXPECT_EQ(raw->Members[0].Val.Text, "a\xff\xC0\xAF\xED\xA0\x80z");

    // The two halves join into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600.
    auto pair = json::ReadFirstValue(R"("\ud83d\ude00")");
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->Top.Text, "\U0001F600");

    // Long keys and values with escapes reach the handler in several parts.
    std::string longText;
    std::string escaped;
    // Each round adds 4 decoded bytes and 6 escaped ones, so a 30000-byte source string must
    // decode to 20000 bytes.
    for (int i = 0; i < 5000; ++i) {
        longText += "ab\"\n";
        escaped += R"(ab\"\n)";
    }
    auto doc =
        json::ReadFirstValue("{\"" + escaped + "\":\"" + escaped + "\",\"k\":\"" + escaped + "\"}");
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->Members.size(), 2u);
    EXPECT_EQ(doc->Members[0].Name, longText);
    EXPECT_EQ(doc->Members[0].Val.Text, longText);
    // A short key after the long one shows that no part of the earlier key is carried over.
    EXPECT_EQ(doc->Members[1].Name, "k");
    EXPECT_EQ(doc->Members[1].Val.Text, longText);
}

TEST(ReadFirstValue, DeepNestingIsSkipped) {
    // The outer object, MaxDepth - 2 arrays and the inner object add up to exactly MaxDepth
    // levels. The inner "tag" must not appear among the members.
    auto doc = json::ReadFirstValue(R"({"a":)" + nested(json::MaxDepth - 2, R"({"tag":1})") +
                                    R"(,"tag":"x"})");
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->Members.size(), 2u);
    EXPECT_EQ(doc->Members[0].Val.Type, Kind::Array);
    EXPECT_EQ(doc->Members[1].Name, "tag");
    EXPECT_EQ(doc->Members[1].Val.Text, "x");

    // MaxDepth itself is still accepted; SyntaxErrors covers the first depth that is refused.
    EXPECT_TRUE(json::ReadFirstValue(nested(json::MaxDepth)).has_value());
}

}  // namespace
