// Raw bytes as what a client sends after the handshake: frame after frame is parsed, judged,
// unmasked in two pieces and, for text and close frames, checked for UTF-8 the way the read
// worker does, until a frame is refused, the bytes run out or a close frame ends the stream.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "check.h"
#include "utf8Reference.h"
#include "websocket/frame.h"

namespace {

using websocket::FrameHeader;
using websocket::Opcode;

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool knownOpcode(std::uint8_t op) {
    return op <= 2 || (op >= 8 && op <= 10);
}

void checkHeader(std::span<const std::uint8_t> bytes, const FrameHeader& h, std::size_t needed) {
    FUZZ_CHECK(h.size == needed && h.size >= 2 && h.size <= websocket::MaxFrameHeader);
    FUZZ_CHECK(h.rsv == (bytes[0] & 0x70) && h.opcode == (bytes[0] & 0x0f));
    // Every shorter prefix asks for more bytes instead of giving some other header.
    for (std::size_t k = 0; k < h.size; ++k) {
        websocket::HeaderParse part = websocket::ParseFrameHeader(bytes.first(k));
        FUZZ_CHECK(!part.header && part.needed > k && part.needed <= h.size);
    }
    // The server's own header for the same frame reads back the same.
    if (knownOpcode(h.opcode)) {
        std::array<std::uint8_t, websocket::MaxServerFrameHeader> out{};
        std::size_t n =
            websocket::BuildFrameHeader(out, static_cast<Opcode>(h.opcode), h.fin, h.length);
        websocket::HeaderParse back = websocket::ParseFrameHeader(std::span(out).first(n));
        FUZZ_CHECK(back.header && back.header->size == n && !back.header->masked);
        FUZZ_CHECK(back.header->fin == h.fin && back.header->opcode == h.opcode &&
                   back.header->length == h.length && back.header->rsv == 0);
    }
}

// Unmasks in two pieces split at `split` and compares with a byte-by-byte XOR.
std::vector<std::uint8_t> unmasked(std::span<const std::uint8_t> payload,
                                   const std::array<std::uint8_t, 4>& mask, std::size_t split) {
    std::vector<std::uint8_t> data(payload.begin(), payload.end());
    split = std::min(split, data.size());
    std::size_t phase = websocket::Unmask(std::span(data).first(split), mask, 0);
    FUZZ_CHECK(phase == split % 4);
    phase = websocket::Unmask(std::span(data).subspan(split), mask, phase);
    FUZZ_CHECK(phase == data.size() % 4);
    for (std::size_t i = 0; i < data.size(); ++i) {
        FUZZ_CHECK(data[i] == (payload[i] ^ mask[i % 4]));
    }
    return data;
}

void checkClose(std::span<const std::uint8_t> payload) {
    auto parsed = websocket::ParseClosePayload(payload);
    bool expected = payload.size() < 2;
    if (payload.size() >= 2) {
        int code = (payload[0] << 8) | payload[1];
        expected =
            websocket::ValidReceivedCloseCode(code) && fuzz::IsUtf8(asText(payload.subspan(2)));
    }
    FUZZ_CHECK(parsed.has_value() == expected);
    if (parsed) {
        FUZZ_CHECK(payload.size() < 2 ? parsed->code == 1005 : parsed->code >= 1000);
        FUZZ_CHECK(parsed->text ==
                   asText(payload.subspan(std::min<std::size_t>(2, payload.size()))));
    } else {
        FUZZ_CHECK(!parsed.error().reason.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> rest(data, size);
    bool inMessage = false;
    std::vector<std::uint8_t> message;
    while (!rest.empty()) {
        websocket::HeaderParse parse = websocket::ParseFrameHeader(rest);
        if (!parse.header) {
            FUZZ_CHECK(parse.needed > rest.size() && parse.needed <= websocket::MaxFrameHeader);
            break;
        }
        const FrameHeader& h = *parse.header;
        checkHeader(rest, h, parse.needed);
        if (auto refused = websocket::CheckFrame(h, inMessage)) {
            FUZZ_CHECK(!refused->reason.empty() && refused->reason.size() <= 123);
            break;
        }
        FUZZ_CHECK(h.masked && h.rsv == 0 && knownOpcode(h.opcode));
        rest = rest.subspan(h.size);
        if (h.length > rest.size()) {
            break;  // the stream ends inside the payload
        }
        std::vector<std::uint8_t> payload =
            unmasked(rest.first(h.length), h.mask, h.mask[0] % (h.length + 1));
        rest = rest.subspan(h.length);
        FUZZ_CHECK(websocket::ValidUtf8(payload) == fuzz::IsUtf8(asText(payload)));
        if (websocket::IsControl(h.opcode)) {
            FUZZ_CHECK(h.fin && payload.size() <= websocket::MaxControlPayload);
            if (h.opcode == static_cast<std::uint8_t>(Opcode::Close)) {
                checkClose(payload);
                break;
            }
            continue;
        }
        if (!inMessage) {
            message.clear();
        }
        message.insert(message.end(), payload.begin(), payload.end());
        inMessage = !h.fin;
        if (h.fin) {
            FUZZ_CHECK(websocket::ValidUtf8(message) == fuzz::IsUtf8(asText(message)));
        }
    }
    return 0;
}
