/*
 * Pins the text form of a list of optional fields: byte length, colon and raw bytes, or a lone
 * dash for an absent one, with nothing in between.
 */
#include "cluster/fields.h"

#include <gtest/gtest.h>

namespace {

using cluster::DecodeFields;
using cluster::EncodeFields;
using cluster::Field;

TEST(Fields, RoundTripKeepsEveryByteAndAbsence) {
    struct Case {
        std::string_view name;
        std::vector<Field> fields;
        std::string_view encoded;
    };
    // The explicit length keeps the bytes from the NUL on.
    const std::string nul("a\0b", 3);
    const Case cases[] = {
        {"none", {}, ""},
        {"empty and absent", {Field(""), std::nullopt}, "0:-"},
        {"digits and colons inside", {Field("12:-3"), Field("x")}, "5:12:-31:x"},
        {"nul byte", {Field(nul)}, std::string_view("3:a\0b", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = EncodeFields(c.fields);
        EXPECT_EQ(text, c.encoded);
        auto back = DecodeFields(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.fields);
    }
}

TEST(Fields, MalformedTextIsRefused) {
    // In turn: too few bytes, no length, no colon, a wrong separator, an empty length, and one
    // beyond 64 bits.
    for (std::string_view bad : {"5:abc", "x", "3", "3-abc", ":a", "99999999999999999999999:a"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(DecodeFields(bad));
    }
}

}  // namespace
