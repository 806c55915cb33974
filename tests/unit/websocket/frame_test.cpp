/*
 * Runs the frame helpers over tables of literal bytes and expected results, without a socket or
 * connection. The incoming side is covered as separate steps: decoding a header, checking it
 * against the protocol rules, unmasking the payload and reading a close payload with its UTF-8
 * text. The outgoing side covers header building, and the wording of close errors is tested last.
 * Most tables sit on both sides of a limit, so a comparison that is off by one fails a row.
 */
#include "websocket/frame.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "websocket/errors.h"

namespace websocket {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ParseFrameHeader, LengthsMaskAndIncompleteInput) {
    struct Case {
        std::string_view name;
        Bytes bytes;
        bool fin;
        std::uint8_t rsv;
        std::uint8_t opcode;
        bool masked;
        // Payload length as announced by the header; the payload itself need not be present.
        std::uint64_t length;
        // Length of the header alone, mask key included: the 64-bit masked row has 2 + 8 + 4 = 14
        // bytes.
        std::size_t size;
    };
    // In the second byte, 0x80 is the mask flag and the low seven bits are the length or a marker:
    // 126 announces two more length bytes, 127 eight. Lengths are big-endian, so 0x01 0x00 is 256.
    // The 1 << 32 row would come out as 0 if the length were cut to 32 bits.
    const Case cases[] = {
        {"7-bit masked text", {0x81, 0x85, 1, 2, 3, 4}, true, 0, 1, true, 5, 6},
        {"16-bit unmasked binary", {0x02, 126, 0x01, 0x00}, false, 0, 2, false, 256, 4},
        {"64-bit masked",
         {0x80, 0xff, 0, 0, 0, 1, 0, 0, 0, 0, 9, 9, 9, 9},
         true,
         0,
         0,
         true,
         std::uint64_t{1} << 32,
         14},
        {"rsv bits kept as in the first byte", {0xe9, 0x80, 0, 0, 0, 0}, true, 0x60, 9, true, 0, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every proper prefix asks for more, naming at least the next byte.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            const auto part = ParseFrameHeader({c.bytes.data(), n});
            EXPECT_FALSE(part.header) << n;
            // A caller that reads until it has `needed` bytes makes progress only if the value
            // exceeds what it has. It must also not exceed the header size, or the caller would
            // wait for payload bytes that an empty frame never sends.
            EXPECT_GT(part.needed, n);
            EXPECT_LE(part.needed, c.size);
        }
        // A trailing payload byte must neither disturb the parse nor be counted in the header
        // size.
        Bytes withPayload = c.bytes;
        withPayload.push_back(0xaa);
        const auto parsed = ParseFrameHeader(withPayload);
        ASSERT_TRUE(parsed.header);
        const auto& h = *parsed.header;
        EXPECT_EQ(h.fin, c.fin);
        EXPECT_EQ(h.rsv, c.rsv);
        EXPECT_EQ(h.opcode, c.opcode);
        EXPECT_EQ(h.masked, c.masked);
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.size, c.size);
        if (c.masked) {
            // The key is the last four bytes of a masked header, whatever length form precedes it.
            EXPECT_EQ(Bytes(h.mask.begin(), h.mask.end()), Bytes(c.bytes.end() - 4, c.bytes.end()));
        }
    }
}

TEST(CheckFrame, ProtocolErrors) {
    struct Case {
        std::string_view name;
        std::uint8_t b0;
        std::uint64_t length;
        bool masked;
        bool inMessage;
        // Empty means that the frame is accepted.
        std::optional<Errc> code;
        std::string_view reason;
    };
    // Some rows break more than one rule and so fix which error wins: 0x93 has a reserved bit,
    // unknown opcode 3 and no mask, yet the reserved bits are reported. `inMessage` decides
    // whether a continuation or a new text or binary frame is legal, while a ping is accepted in
    // the middle of a message. Its payload limit is tested at 125 and 126.
    const Case cases[] = {
        {"text", 0x81, 10, true, false, {}, ""},
        {"fragment start", 0x01, 10, true, false, {}, ""},
        {"continuation inside message", 0x00, 10, true, true, {}, ""},
        {"ping inside message", 0x89, 125, true, true, {}, ""},
        {"rsv1", 0xc1, 1, true, false, Errc::BadReservedBits, "unexpected reserved bits 0x40"},
        {"rsv1+rsv2", 0xe1, 1, true, false, Errc::BadReservedBits, "unexpected reserved bits 0x60"},
        {"rsv3 before opcode check", 0x93, 1, false, false, Errc::BadReservedBits,
         "unexpected reserved bits 0x10"},
        {"all rsv", 0xf1, 1, true, false, Errc::BadReservedBits, "unexpected reserved bits 0x70"},
        {"continuation without start", 0x80, 1, true, false, Errc::ContinuationAfterFinal,
         "continuation after final message frame"},
        {"opcode 3", 0x83, 1, true, false, Errc::UnknownOpcode, "unknown opcode 3"},
        {"opcode 11", 0x8b, 1, true, false, Errc::UnknownOpcode, "unknown opcode 11"},
        {"ping 126", 0x89, 126, true, false, Errc::ControlTooLong, "control frame length > 125"},
        {"close not final", 0x08, 2, true, false, Errc::ControlNotFinal, "control frame not final"},
        {"text inside message", 0x81, 1, true, true, Errc::MessageStartBeforeFinal,
         "message start before final message frame"},
        {"binary inside message", 0x02, 1, true, true, Errc::MessageStartBeforeFinal,
         "message start before final message frame"},
        {"unmasked", 0x81, 1, false, false, Errc::BadMaskFlag, "incorrect mask flag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameHeader h;
        // The first byte is split as on the wire: 0x93 gives fin, reserved bits 0x10 and opcode 3.
        // The reserved bits stay in place, not shifted down, which is why the reasons print values
        // such as 0x40.
        h.fin = (c.b0 & 0x80) != 0;
        h.rsv = c.b0 & 0x70;
        h.opcode = c.b0 & 0x0f;
        h.masked = c.masked;
        h.length = c.length;
        const auto err = CheckFrame(h, c.inMessage);
        // Stopping here on a mismatch keeps the dereference of `c.code` below valid.
        ASSERT_EQ(err.has_value(), c.code.has_value());
        if (err) {
            EXPECT_EQ(err->code, *c.code);
            EXPECT_EQ(err->reason, c.reason);
        }
    }
}

TEST(Unmask, MatchesBytewiseInAnyPiecesAndAlignment) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
    for (std::size_t size : {0, 1, 3, 7, 8, 9, 31, 64, 1000}) {
        // The offsets move the start of the payload through eight successive addresses, covering
        // each alignment to an 8-byte word.
        for (std::size_t offset = 0; offset < 8; ++offset) {
            Bytes data(size + offset);
            for (auto& b : data) {
                b = static_cast<std::uint8_t>(rng());
            }
            // The whole buffer is compared later, so the bytes before `offset` must also stay
            // unchanged.
            Bytes expected = data;
            for (std::size_t i = 0; i < size; ++i) {
                expected[offset + i] ^= mask[i % 4];
            }
            // Unmask in two pieces split at a size that breaks the word rhythm.
            const std::size_t split = size / 3;
            // The returned phase is the mask position for the next piece. With size 31 the first
            // piece has 10 bytes and ends at phase 2, so the second starts with mask[2] and ends
            // at 31 % 4 = 3. Sizes 0 and 1 make the first piece empty, which must leave the phase
            // at 0.
            std::size_t phase = Unmask({data.data() + offset, split}, mask);
            phase = Unmask({data.data() + offset + split, size - split}, mask, phase);
            EXPECT_EQ(phase, size % 4);
            EXPECT_EQ(data, expected) << "size " << size << " offset " << offset;
        }
    }
}

TEST(BuildFrameHeader, LengthForms) {
    struct Case {
        std::uint64_t length;
        Bytes expected;
    };
    // Each length must take its shortest form: 125 is the last to fit in the second byte, 65535
    // the last in two extra bytes. The mask bit stays clear.
    const Case cases[] = {
        {0, {0x81, 0}},
        {125, {0x81, 125}},
        {126, {0x81, 126, 0, 126}},
        {65535, {0x81, 126, 0xff, 0xff}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, MaxServerFrameHeader> out{};
        const auto n = BuildFrameHeader(out, Opcode::Text, true, c.length);
        // Only the first `n` bytes are compared, so the returned count is checked along with the
        // contents.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.expected)
            << c.length;
    }
    std::array<std::uint8_t, MaxServerFrameHeader> out{};
    // Without fin the first byte is the bare opcode. The builder writes this non-final ping as
    // asked, although CheckFrame refuses unfinished control frames.
    ASSERT_EQ(BuildFrameHeader(out, Opcode::Ping, false, 3), 2u);
    EXPECT_EQ(out[0], 0x09);
}

TEST(ParseClosePayload, CodesAndText) {
    struct Case {
        std::string_view name;
        Bytes payload;
        int code;  // 0: refused
        std::string_view text;
        std::string_view reason;
    };
    // The code is the first two bytes, big-endian: 0x03 0xe8 is 1000. Code 1005 is the result for
    // a payload too short to hold a code, yet it is refused when a peer sends it. The 2999, 3000,
    // 4999 and 5000 rows mark both ends of an accepted range.
    const Case cases[] = {
        {"empty is no status", {}, 1005, "", ""},
        {"one byte is no status either", {0x03}, 1005, "", ""},
        {"1000", {0x03, 0xe8}, 1000, "", ""},
        {"1003 with text", {0x03, 0xeb, 'b', 'y', 'e'}, 1003, "bye", ""},
        {"1007", {0x03, 0xef}, 1007, "", ""},
        {"1013", {0x03, 0xf5}, 1013, "", ""},
        {"3000", {0x0b, 0xb8}, 3000, "", ""},
        {"4999", {0x13, 0x87}, 4999, "", ""},
        {"999", {0x03, 0xe7}, 0, "", "invalid close code"},
        {"1004", {0x03, 0xec}, 0, "", "invalid close code"},
        {"1005 sent", {0x03, 0xed}, 0, "", "invalid close code"},
        {"1006 sent", {0x03, 0xee}, 0, "", "invalid close code"},
        {"1014", {0x03, 0xf6}, 0, "", "invalid close code"},
        {"2999", {0x0b, 0xb7}, 0, "", "invalid close code"},
        {"5000", {0x13, 0x88}, 0, "", "invalid close code"},
        {"utf8 text", {0x0f, 0xa0, 0xc3, 0xa9}, 4000, "\xc3\xa9", ""},
        {"bad utf8", {0x03, 0xe8, 0xc3}, 0, "", "invalid utf8 payload in close frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = ParseClosePayload(c.payload);
        // No accepted row expects code 0, so it can mark refusal.
        if (c.code == 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().reason, c.reason);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->code, c.code);
            EXPECT_EQ(r->text, c.text);
        }
    }
}

TEST(ValidUtf8, Boundaries) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    // Valid rows at the edges have invalid neighbours: E0 A0 80 is the smallest three-byte form,
    // while E0 9F BF encodes a value that fits in two bytes. The permitted second byte thus
    // depends on the first, and a check for continuation bytes alone would not be enough.
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xc2\x80", true},
        {"\xdf\xbf", true},
        {"\xe0\xa0\x80", true},
        {"\xed\x9f\xbf", true},       // U+D7FF
        {"\xf0\x90\x80\x80", true},   // U+10000
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc0\xaf", false},          // overlong
        {"\xc1\xbf", false},          // overlong
        {"\xe0\x9f\xbf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf0\x8f\xbf\xbf", false},  // overlong
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},          // lone continuation
        {"\xe2\x82", false},      // truncated
        {"\xe2\x28\xa1", false},  // bad continuation
        {"\xf0\x90\x80\x7f", false},
    };
    for (const auto& c : cases) {
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(ValidUtf8(bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(CloseErrorText, NamesAndReasons) {
    struct Case {
        int code;
        std::string_view text;
        std::string_view expected;
    };
    // A code without a name, such as 1012 or 4000, is printed as a bare number, and the colon
    // appears only when there is a text.
    const Case cases[] = {
        {1000, "", "websocket: close 1000 (normal)"},
        {1001, "bye", "websocket: close 1001 (going away): bye"},
        {1005, "", "websocket: close 1005 (no status)"},
        {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
        {1015, "", "websocket: close 1015 (TLS handshake error)"},
        {1012, "", "websocket: close 1012"},
        {4000, "reason", "websocket: close 4000: reason"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CloseErrorText(c.code, c.text), c.expected);
    }
}

}  // namespace
}  // namespace websocket
