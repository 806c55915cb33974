/*
 * Checks the text forms of addresses: IPv4, IPv6 and host with port. Inputs are turned into bytes
 * by the system's inet_pton, so the formatters see binary addresses and not the spelling in the
 * table. Fixed cases pin the rules, and a sweep compares FormatIpv6 with the system's inet_ntop.
 */
#include "text/address.h"

#include <array>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using text::FormatHostPort;
using text::FormatIpv4;
using text::FormatIpv6;

// Returns the 16 bytes in network order. A bad literal is reported with its text, but the caller
// goes on with the returned bytes.
std::array<std::uint8_t, 16> v6(const char* address) {
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(::inet_pton(AF_INET6, address, bytes.data()), 1) << address;
    return bytes;
}

std::array<std::uint8_t, 4> v4(const char* address) {
    std::array<std::uint8_t, 4> bytes{};
    EXPECT_EQ(::inet_pton(AF_INET, address, bytes.data()), 1) << address;
    return bytes;
}

TEST(FormatIpv6, Rfc5952TextForms) {
    struct Case {
        const char* input;
        std::string_view expected;
    };
    const Case cases[] = {
        {"2001:db8::1", "2001:db8::1"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},  // lower case, no zeros
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},               // the first of equal runs
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},                     // the longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},            // one zero group stays
        {"2001:db8:1:1:1:1:1:0", "2001:db8:1:1:1:1:1:0"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
        {"::", "::"},
        {"::1", "::1"},
        {"fe80::abcd:ef01", "fe80::abcd:ef01"},
        {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
        {"::ffff:1.2.3.4", "1.2.3.4"},  // IPv4-mapped: the IPv4 address
        {"::ffff:0:0", "0.0.0.0"},
        {"::1.2.3.4", "::102:304"},  // IPv4-compatible: hex groups
        {"::fffe:1.2.3.4", "::fffe:102:304"},
        {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
        {"0:0:0:0:1:ffff:0102:0304", "::1:ffff:102:304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(FormatIpv6(v6(c.input)), c.expected);
    }
}

// The system's inet_ntop writes the same form, apart from the dotted tails it gives IPv4-mapped
// and IPv4-compatible addresses: checked over every pattern of zero and non-zero groups.
TEST(FormatIpv6, AgreesWithInetNtopForEveryPatternOfZeroGroups) {
    // Together these give groups of one to four digits, some with zeros inside or at the end that
    // must not be dropped.
    const unsigned values[] = {0x1, 0xf, 0x10, 0xabc, 0xf00, 0xfff8};
    // Bit g of the mask makes group g non-zero, so 0 stands for "::" and 255 for an address
    // without zero groups.
    for (unsigned mask = 0; mask < 256; ++mask) {
        for (unsigned value : values) {
            std::array<std::uint8_t, 16> bytes{};
            for (unsigned g = 0; g < 8; ++g) {
                if (mask & (1u << g)) {
                    // Adding g makes the groups differ, so a swapped group shows up. The largest
                    // sum is 0xfff8 + 7 = 0xffff, which still fits 16 bits; group 5 reaches at
                    // most 0xfffd. The high byte is stored first.
                    const unsigned x = value + g;
                    bytes[2 * g] = static_cast<std::uint8_t>(x >> 8);
                    bytes[2 * g + 1] = static_cast<std::uint8_t>(x);
                }
            }
            // True for masks 0x40 and 0xc0, where six zero groups come before a non-zero one. Mask
            // 0x80 stays in, since inet_ntop writes seven zero groups and a last one in
            // hexadecimal, like "::1".
            if ((mask & 0x3f) == 0 && (mask & 0x40) != 0) {
                continue;  // ::a.b.c.d, covered above; no value here makes ::ffff:a.b.c.d
            }
            char expected[INET6_ADDRSTRLEN];
            ASSERT_NE(::inet_ntop(AF_INET6, bytes.data(), expected, sizeof expected), nullptr);
            EXPECT_EQ(FormatIpv6(bytes), expected) << "mask " << mask << " value " << value;
        }
    }
}

TEST(FormatIpv4, DottedDecimal) {
    for (const char* address : {"0.0.0.0", "127.0.0.1", "192.0.2.255", "255.255.255.255"}) {
        EXPECT_EQ(FormatIpv4(v4(address)), address);
    }
}

// The optional last argument is the zone, written after a percent sign inside the brackets. A
// mapped address loses both brackets and zone, because it is written as IPv4.
TEST(FormatHostPort, BracketsIpv6AndWritesMappedAsIpv4) {
    struct Case {
        std::string expected;
        std::string got;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", FormatHostPort(v4("127.0.0.1"), 8080)},
        {"[::1]:8080", FormatHostPort(v6("::1"), 8080)},
        {"[::]:0", FormatHostPort(v6("::"), 0)},
        {"[2001:db8::1]:65535", FormatHostPort(v6("2001:0DB8::0001"), 65535)},
        {"[2001:db8::1:0:0:1]:1", FormatHostPort(v6("2001:db8:0:0:1:0:0:1"), 1)},
        {"[fe80::1%2]:1", FormatHostPort(v6("fe80::1"), 1, "2")},
        {"[fe80::1%eth0]:1", FormatHostPort(v6("fe80::1"), 1, "eth0")},
        {"192.0.2.1:8080", FormatHostPort(v6("::ffff:192.0.2.1"), 8080)},
        {"192.0.2.1:8080", FormatHostPort(v6("::ffff:192.0.2.1"), 8080, "lo")},  // no zone on IPv4
        {"[::102:304]:9", FormatHostPort(v6("::1.2.3.4"), 9)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

}  // namespace
