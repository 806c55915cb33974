/*
 * Builds "IP:port" text from address bytes in network order. FormatHostPort chooses the form by
 * length and tests for IPv4-mapped addresses before the general 16-byte case, so formatV6 sees
 * none of those. The helpers take bare pointers and rely on that length check for the bytes they
 * read.
 */
#include "websocket/address.h"

#include <array>

namespace websocket {

namespace {

std::string formatV4(const std::uint8_t* b) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            out += '.';
        }
        out += std::to_string(b[i]);
    }
    return out;
}

std::string formatV6(const std::uint8_t* b) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        // The high byte comes first: 0x20 and 0x01 make 0x2001.
        groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    }
    // The longest run of two or more zero groups is shortened to "::"; the first on a tie.
    int bestStart = -1;
    // A run has to be longer than 1 to win, so a lone zero group is written "0" and bestStart
    // stays -1, which no index equals.
    int bestLen = 1;
    for (int i = 0; i < 8;) {
        if (groups[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) {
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
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            // Leaves i on the run's last group for ++i to step past: in fe80::1 the run starts at
            // 1 with length 6, so i becomes 6, then 7.
            i += bestLen - 1;
            continue;
        }
        // After "::" no further colon is added, or the text would hold three in a row.
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        const unsigned g = groups[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (g >> shift) & 0xf;
            if (d != 0 || started || shift == 0) {
                out += digits[d];
                started = true;
            }
        }
    }
    return out;
}

bool isV4Mapped(const std::uint8_t* b) {
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

std::string FormatHostPort(std::span<const std::uint8_t> addr, std::uint16_t port,
                           std::string_view zone) {
    std::string out;
    if (addr.size() == 4) {
        out = formatV4(addr.data());
    } else if (addr.size() == 16 && isV4Mapped(addr.data())) {
        out = formatV4(addr.data() + 12);
    } else if (addr.size() == 16) {
        out += '[';
        out += formatV6(addr.data());
        if (!zone.empty()) {
            out += '%';
            out += zone;
        }
        out += ']';
    }
    // Any other length gets here with OUT still empty and gives only ":port".
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace websocket
