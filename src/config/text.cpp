/*
 * Supplies the UTF-8, quoting, integer and position helpers that the readers build on. Decoding
 * and encoding are strict in the same way: surrogates and values above U+10FFFF do not pass
 * through either. Quoting walks its text with the decoder and escapes what would be invisible or
 * ambiguous in a message. The functions keep no state, and bad input shows up in their results,
 * not as exceptions.
 */
#include "config/text.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace config {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Code points written as escapes by Quote, beyond the controls: the spaces other than
// U+0020, format characters, private use and noncharacters. Unassigned code points
// outside these ranges print as themselves.
constexpr Range notPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF}, {0x0080, 0x009F},   {0x0000, 0x001F},
    {0x007F, 0x007F},
};

bool isPrint(char32_t rune) {
    // Catches the last two code points of every plane, such as U+FFFE and U+1FFFF, which the table
    // does not list.
    if ((rune & 0xFFFE) == 0xFFFE) {
        return false;
    }
    return std::none_of(std::begin(notPrintable), std::end(notPrintable),
                        [rune](const Range& r) { return rune >= r.first && rune <= r.last; });
}

// Writes a fixed width with leading zeros, highest digit first: 0x1b with 2 digits is 1b, and with
// 4 it is 001b.
void appendHex(std::string& out, char32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(hex[(value >> shift) & 0xF]);
    }
}

}  // namespace

// Requires pos to be inside text, because the lead byte is read unchecked. An invalid result has
// size 1, so a caller that adds size to its position always moves on and tries again at the next
// byte.
Rune DecodeRune(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const Rune invalid{0xFFFD, 1, false};
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t size = 0;
    char32_t rune = 0;
    char32_t minimum = 0;
    // Leads C0 and C1 could only start overlong forms, and those from F5 up would exceed U+10FFFF,
    // so neither group has a branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, rune = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, rune = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, rune = lead & 0x07, minimum = 0x10000;
    } else {
        return invalid;
    }
    // Written as a subtraction so that the continuation bytes are known to exist before byte(i)
    // reads them.
    if (text.size() - pos < size) {
        return invalid;
    }
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return invalid;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        rune = (rune << 6) | (byte(i) & 0x3F);
    }
    // The minimum rejects overlong forms that the lead alone does not reveal, such as E0 80 80,
    // which would decode to 0. F4 90 80 80 fails the upper bound with 0x110000.
    if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
        return invalid;
    }
    return {rune, size, true};
}

void AppendRune(std::string& out, char32_t rune) {
    // Replacing these values first keeps the appended bytes valid UTF-8 whatever the caller
    // passes.
    if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
        rune = 0xFFFD;
    }
    if (rune < 0x80) {
        out.push_back(static_cast<char>(rune));
    } else if (rune < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else if (rune < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
    }
}

bool IsSpace(char32_t rune) {
    switch (rune) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The range stops before U+200B, the zero width space, which is not in category Z.
            return rune >= 0x2000 && rune <= 0x200A;
    }
}

std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        const Rune r = DecodeRune(text, pos);
        if (!r.valid) {
            out += "\\x";
            // Shows the actual byte, because r.value is U+FFFD for every invalid one. A U+FFFD
            // really present in the text is valid and prints as itself.
            appendHex(out, static_cast<unsigned char>(text[pos]), 2);
        } else if (r.value == '"' || r.value == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r.value));
        } else if (isPrint(r.value)) {
            out.append(text.substr(pos, r.size));
        } else {
            switch (r.value) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (r.value < 0x20 || r.value == 0x7F) {
                        out += "\\x";
                        appendHex(out, r.value, 2);
                    } else if (r.value < 0x10000) {
                        out += "\\u";
                        appendHex(out, r.value, 4);
                    } else {
                        out += "\\U";
                        appendHex(out, r.value, 8);
                    }
            }
        }
        pos += r.size;
    }
    out.push_back('"');
    return out;
}

std::optional<std::int64_t> ParseInteger(std::string_view digits, int base, bool negative) {
    // Accumulate the magnitude unsigned; the negative range reaches one further.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (const char c : digits) {
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        // Tests before multiplying, so magnitude never passes limit. At the last digit of
        // 9223372036854775808 the bound is 922337203685477579 when positive, which
        // 922337203685477580 exceeds; when negative it is 922337203685477580 and the number fits.
        if (magnitude >
            (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
            return std::nullopt;
        }
        magnitude =
            magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    if (negative) {
        // Negating in unsigned arithmetic lets 2^63 become the smallest int64, although its
        // positive form has no signed value.
        return magnitude == 0 ? 0 : static_cast<std::int64_t>(~magnitude + 1);
    }
    return static_cast<std::int64_t>(magnitude);
}

std::string PositionText(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace config
