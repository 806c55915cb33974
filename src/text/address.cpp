/*
 * Turns raw address bytes into text without any lookup or shared state. FormatHostPort picks the
 * form by byte count and adds brackets, zone and port. The IPv6 writer hands IPv4-mapped addresses
 * to the dotted form; otherwise it joins the bytes into eight 16-bit groups, finds the zero run to
 * shorten, and then writes the groups.
 */
#include "text/address.h"

#include <array>

namespace text {

namespace {

bool isV4Mapped(std::span<const std::uint8_t, 16> b) {
    for (std::size_t i = 0; i < 10; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

std::string FormatIpv4(std::span<const std::uint8_t, 4> bytes) {
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            out += '.';
        }
        out += std::to_string(bytes[i]);
    }
    return out;
}

std::string FormatIpv6(std::span<const std::uint8_t, 16> bytes) {
    if (isV4Mapped(bytes)) {
        return FormatIpv4(bytes.subspan<12, 4>());
    }
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    }
    // The longest run of two or more zero groups is shortened to "::"; the first on a tie.
    std::size_t bestStart = groups.size();
    // Starting at 1 makes a run need two groups to win, so a lone zero group stays "0". bestStart
    // then keeps its value past the last index and matches nothing.
    std::size_t bestLen = 1;
    for (std::size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < groups.size() && groups[j] == 0) {
            ++j;
        }
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i == bestStart) {
            out += "::";
            // The loop's own ++i takes the last step: for 2001:db8::1 the run starts at 2 with
            // length 5, so i becomes 6 and then 7.
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        const unsigned g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (g >> shift) & 0xf;
            // Leading zeros are skipped but the last digit is always written: 0x0db8 gives "db8"
            // and 0 gives "0".
            if (d != 0 || started || shift == 0) {
                out += digits[d];
                started = true;
            }
        }
    }
    return out;
}

std::string FormatHostPort(std::span<const std::uint8_t> addr, std::uint16_t port,
                           std::string_view zone) {
    std::string out;
    if (addr.size() == 4) {
        out = FormatIpv4(addr.first<4>());
    } else if (addr.size() == 16) {
        const auto v6 = addr.first<16>();
        // FormatIpv6 would give the dotted form as well, but the brackets and zone have to be left
        // out too.
        if (isV4Mapped(v6)) {
            out = FormatIpv4(v6.subspan<12, 4>());
        } else {
            out += '[';
            out += FormatIpv6(v6);
            if (!zone.empty()) {
                out += '%';
                out += zone;
            }
            out += ']';
        }
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace text
