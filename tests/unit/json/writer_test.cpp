/*
 * Compares the JSON text built by json::AppendQuoted and json::Writer with exact expected strings.
 * AppendQuoted adds one quoted and escaped string to a buffer, while the writer turns a sequence
 * of calls in document order into text and puts in the commas and colons itself. Inside an object
 * each value follows its Key call, and each Begin call is closed by its End call before the text
 * is taken.
 */
#include "json/writer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

struct QuoteCase {
    std::string_view name;
    // Owns its bytes because some rows are temporary strings made with the s suffix, which keeps
    // the NUL in "a\0b".
    std::string in;
    std::string_view want;
};

const QuoteCase quoteCases[] = {
    {"empty", "", R"("")"},
    {"plain ascii", "hello, world", R"("hello, world")"},
    {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"short escapes", "\n\r\t", R"("\n\r\t")"},
    {"other controls", "\x01\x08\x0c\x1f\x7f"s, "\"\\u0001\\u0008\\u000c\\u001f\x7f\""},
    {"nul byte", "a\0b"s, R"("a\u0000b")"},
    {"html characters", "<a href=x>&", R"("\u003ca href=x\u003e\u0026")"},
    {"ampersand in url", "http://h/p?a=1&b=2", R"("http://h/p?a=1\u0026b=2")"},
    {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
    {"valid multibyte kept", "\u00e9\u20ac\U0001F600\u2027\u202a",
     "\"\u00e9\u20ac\U0001F600\u2027\u202a\""},
    {"edge code points kept", "\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF",
     "\"\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF\""},
    {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
    {"truncated two-byte", "a\xC3", R"("a\ufffd")"},
    {"truncated three-byte", "a\xE2\x82z", R"("a\ufffd\ufffdz")"},
    {"truncated four-byte", "\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
    {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
    {"overlong three-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
    {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"bytes never in UTF-8", "\xF5\xFF\xFE", R"("\ufffd\ufffd\ufffd")"},
    {"invalid then valid", "\xE2\xE2\x82\xAC", "\"\\ufffd\u20ac\""},
    {"separator cut short", "\xE2\x80", R"("\ufffd\ufffd")"},
};

TEST(AppendQuoted, EscapesEveryRule) {
    for (const QuoteCase& c : quoteCases) {
        SCOPED_TRACE(c.name);
        // Starts with text in the buffer to show that the call appends and does not overwrite.
        std::string out = "x";
        json::AppendQuoted(out, c.in);
        std::string want = "x";
        want += c.want;
        EXPECT_EQ(out, want);
    }
}

TEST(Writer, PlacesCommasAndColons) {
    json::Writer w;
    w.BeginObject();
    w.Key("a");
    // The magnitude of this value does not fit in an int64, so it could not be printed by negating
    // it first.
    w.Int(std::numeric_limits<std::int64_t>::min());
    w.Key("b");
    w.BeginArray();
    w.BeginObject();
    w.EndObject();
    // The empty object just closed counts as an element, so a comma is due before this 0.
    w.Int(0);
    w.BeginArray();
    w.EndArray();
    w.Null();
    w.Bool(true);
    w.Bool(false);
    w.EndArray();
    w.Key("c&");
    w.String("x\"y");
    w.Key("d");
    w.Int(std::numeric_limits<std::int64_t>::max());
    w.EndObject();
    EXPECT_EQ(std::move(w).Take(), R"({"a":-9223372036854775808,"b":[{},0,[],null,true,false],)"
                                   R"("c\u0026":"x\"y","d":9223372036854775807})");
}

TEST(Writer, TopLevelScalarsAndSiblings) {
    // A scalar needs no enclosing object or array.
    json::Writer w;
    w.Null();
    EXPECT_EQ(w.Text(), "null");

    json::Writer list;
    list.BeginArray();
    // The first key in each object takes no comma, but the second and third objects do, so the
    // writer has to return to the array's state after EndObject.
    for (int i = 0; i < 3; ++i) {
        list.BeginObject();
        list.Key("n");
        list.Int(i);
        list.EndObject();
    }
    list.EndArray();
    EXPECT_EQ(std::move(list).Take(), R"([{"n":0},{"n":1},{"n":2}])");
}

}  // namespace
