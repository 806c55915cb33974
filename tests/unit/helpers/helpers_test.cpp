/*
 * Checks address parsing, name lookup and exact list search. Several cases pass a text with a NUL
 * byte inside and an explicit length, so code that stopped at the NUL, as C string functions do,
 * would give a different result.
 */
#include "helpers/helpers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using helpers::IpAddress;
using helpers::LookupName;
using helpers::ParseIp;

// An IPv4 address written in the ::ffff: form must equal the plain one, so that comparing two
// addresses does not depend on how they were written.
TEST(ParseIp, ComparesMappedIpv6AsIpv4) {
    auto parsed = [](std::string_view text) {
        auto ip = ParseIp(text);
        EXPECT_TRUE(ip.has_value()) << text;
        return ip.value_or(IpAddress(IpAddress::V4Bytes{}));
    };
    EXPECT_EQ(parsed("127.0.0.1"), parsed("::ffff:127.0.0.1"));
    EXPECT_EQ(parsed("127.0.0.1"), IpAddress(IpAddress::V4Bytes{127, 0, 0, 1}));
    EXPECT_EQ(parsed("2001:db8::1"), parsed("2001:DB8:0::0:1"));
    EXPECT_NE(parsed("127.0.0.1"), parsed("127.0.0.2"));
    EXPECT_NE(parsed("::1"), parsed("127.0.0.1"));
    // Without the ffff group this is an IPv6 address of its own, although its last four bytes are
    // the same.
    EXPECT_NE(parsed("::127.0.0.1"), parsed("127.0.0.1"));
    EXPECT_TRUE(parsed("::ffff:10.0.0.1").IsV4());
    EXPECT_FALSE(parsed("::1").IsV4());

    for (std::string_view bad : {"", "localhost", "1.2.3", "1.2.3.256", "01.2.3.4", "[::1]",
                                 "::1%lo", " 127.0.0.1", "1:2:3:4:5:6:7:8:9"}) {
        EXPECT_FALSE(ParseIp(bad).has_value()) << bad;
    }
    // The 11 bytes are the nine of the address, a NUL and an x; reading only up to the NUL would
    // accept it.
    EXPECT_FALSE(ParseIp(std::string_view("127.0.0.1\0x", 11)).has_value());
}

TEST(LookupName, LiteralsYieldThemselvesInTextForm) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // The third row has two equally long runs of zeros, and the first is the one shortened. The
    // last row comes back as plain IPv4.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = LookupName(c.input);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, c.expected);
    }
}

TEST(LookupName, LocalhostResolvesToLoopback) {
    auto r = LookupName("localhost");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Which loopback address comes first depends on the host's setup, so either will do.
    EXPECT_TRUE(*r == "127.0.0.1" || *r == "::1") << *r;
}

TEST(LookupName, ResolverErrorsAreReturned) {
    // The top-level name invalid is reserved and never resolves.
    auto r = LookupName("nothing.invalid");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message().empty());

    // All 14 bytes count: cut at the NUL, the name would be localhost and would resolve.
    auto withNul = LookupName(std::string_view("localhost\0evil", 14));
    ASSERT_FALSE(withNul.has_value());
    EXPECT_EQ(withNul.error().category(), helpers::ResolverCategory());

    EXPECT_EQ(boost::system::error_code(helpers::Errc::NoIpsDefined).message(), "no ips defined");
}

TEST(SliceContains, ExactBytesOnly) {
    const std::vector<std::string> list{"127.0.0.1", "localhost", "localhost:8844", ""};
    struct Case {
        std::string_view text;
        bool expected;
    };
    // The empty text is found only because the list holds an empty element; the last line of the
    // test shows an empty list does not contain it.
    const Case cases[] = {
        {"localhost", true},
        {"localhost:8844", true},
        {"", true},
        {"LOCALHOST:8844", false},
        {"localhost ", false},
        {"localhost:80", false},
        {"127.0.0.1:8844", false},
        {std::string_view("localhost\0", 10), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helpers::SliceContains(list, c.text), c.expected) << c.text;
    }
    EXPECT_FALSE(helpers::SliceContains({}, ""));
}

}  // namespace
