/*
 * Turns address text into raw bytes with inet_pton and compares the host and port text built from
 * them. The cases cover zero-group compression, lower-case hex, brackets round IPv6, and mapped
 * addresses printed as plain IPv4.
 */
#include "websocket/address.h"

#include <array>

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace websocket {
namespace {

TEST(FormatHostPort, Rfc5952AndMappedAddresses) {
    struct Case {
        std::string_view address;
        std::string_view expected;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1:8080"},
        {"::1", "[::1]:8080"},
        {"::", "[::]:8080"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "[2001:db8::1]:8080"},
        {"2001:db8:0:1:1:1:1:1", "[2001:db8:0:1:1:1:1:1]:8080"},  // one zero group stays
        {"2001:0:0:1:0:0:0:1", "[2001:0:0:1::1]:8080"},           // the longest run
        {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:8080"},     // the first of equal runs
        {"fe80::", "[fe80::]:8080"},
        {"::ffff:192.0.2.1", "192.0.2.1:8080"},
    };
    for (const auto& c : cases) {
        const std::string text(c.address);
        // A colon marks IPv6 text. The mapped address therefore goes in as 16 bytes and must still
        // come out dotted and without brackets.
        if (text.find(':') == std::string::npos) {
            std::array<std::uint8_t, 4> v4{};
            ASSERT_EQ(inet_pton(AF_INET, text.c_str(), v4.data()), 1);
            EXPECT_EQ(FormatHostPort(v4, 8080), c.expected);
        } else {
            std::array<std::uint8_t, 16> v6{};
            ASSERT_EQ(inet_pton(AF_INET6, text.c_str(), v6.data()), 1) << text;
            EXPECT_EQ(FormatHostPort(v6, 8080), c.expected);
        }
    }
    // The bytes are written out because the zone is a separate argument; it lands after '%' inside
    // the brackets.
    const std::array<std::uint8_t, 16> linkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0,
                                                 0,    0,    0, 0, 0, 0, 0, 1};
    EXPECT_EQ(FormatHostPort(linkLocal, 1, "2"), "[fe80::1%2]:1");
}

}  // namespace
}  // namespace websocket
