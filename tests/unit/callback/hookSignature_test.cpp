#include "callback/hookSignature.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(SignatureHeaders, HmacSha256OfTimestampDotBodyInLowerCaseHex) {
    // Digests computed independently (Python's hmac module).
    struct Case {
        std::string_view name;
        std::string key;
        std::int64_t seconds;
        std::string body;
        std::string_view hex;
    };
    const Case cases[] = {
        {"text", "key", 1700000000, "hello",
         "4d583a269f4f276a3fa80ff31b5a01879a848096983222a17893d198418939aa"},
        {"empty body", "key", 1700000000, "",
         "0f1cc1f811f42fd12af9618acf321769899fa521fe07a642f70a61785e130770"},
        {"binary key and body, time 0", "\0\xff k\r"s, 0, "\0a.b"s,
         "2233f10200c4c6d16c7e257d9a9b213b981bef05028668cf30e6dda5d45edc13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = callback::SignatureHeaders(c.key, c.seconds, c.body);
        EXPECT_EQ(lines[0], "Switchboard-Timestamp: " + std::to_string(c.seconds));
        EXPECT_EQ(lines[1], "Switchboard-Signature: v1=" + std::string(c.hex));
    }
}

}  // namespace
