/*
 * Runs three ASCII case helpers over fixed inputs picked at the edges of the letter ranges and
 * from bytes above 0x7F. The expected values pin that no Unicode folding takes place and that a
 * string's length counts, even with a NUL byte inside.
 */
#include "text/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(LowerFirst, LowersOnlyALeadingAsciiCapital) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"Connection refused", "connection refused"},
        {"No such file or directory", "no such file or directory"},
        {"already lower", "already lower"},
        {"ETIMEDOUT Stays", "eTIMEDOUT Stays"},  // the first letter only
        {"A", "a"},
        {"Z", "z"},
        {"", ""},
        {"@Bad", "@Bad"},  // the bytes beside 'A' and 'Z' stay
        {"[Zone", "[Zone"},
        {"1 Up", "1 Up"},
        {"\xC3\x89tat", "\xC3\x89tat"},  // a non-ASCII capital stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::LowerFirst(c.input), c.expected) << c.input;
    }
}

TEST(ToLower, LowersEveryAsciiLetterAndNothingElse) {
    EXPECT_EQ(text::ToLower("HTTP://Example.COM:80"), "http://example.com:80");
    // '@' and '[' enclose A to Z, '`' and '{' enclose a to z, so a range test off by one changes
    // this string: '@' (0x40) plus 0x20 would give '`'.
    EXPECT_EQ(text::ToLower("@[`{ \xC3\x89\xFF"), "@[`{ \xC3\x89\xFF");
    EXPECT_EQ(text::ToLower(""), "");
}

TEST(EqualFold, AsciiLettersMatchInEitherCaseOtherBytesExactly) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // The explicit length 3 keeps the bytes after the NUL; a view made from the plain literal
    // would end at "a".
    const Case cases[] = {
        {"Content-Length", "content-length", true},
        {"UPGRADE", "upgrade", true},
        {"", "", true},
        {"websocket", "websockets", false},
        {"Host", "Hosts", false},
        {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // no folding beyond ASCII
        {"\xC3\x89", "\xC3\x89", true},
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
        {std::string_view("a\0b", 3), "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // The swapped call catches a comparison that walks one argument's length, since
        // "websocket" is a prefix of "websockets".
        EXPECT_EQ(text::EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    // EqualFold must stay usable in constant expressions or this no longer compiles.
    static_assert(text::EqualFold("Sec-WebSocket-Key", "sec-websocket-key"));
}

}  // namespace
