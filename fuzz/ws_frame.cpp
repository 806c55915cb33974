// Raw bytes as what a client sends after the handshake, read by the connection's message reader:
// once fed whole, once in pieces the input itself sizes with the reader stopped and resumed after
// every event, as a read side is while its answers wait for the socket. Both reads must give the
// same events. Each event is checked on its own: control payloads within their bound, close
// payloads judged as the read worker judges them (code, then UTF-8 text), protocol errors with a
// reason that fits a close frame, and the UTF-8 check against a plain decoder on every message
// (text messages themselves are relayed as they came, unchecked). The first frame header also
// goes through the codec's own checks: every prefix asks for more, and the server's header for
// the same frame reads back the same.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "utf8Reference.h"
#include "websocket/frame.h"
#include "websocket/messageReader.h"
#include "websocket/readInPieces.h"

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

using Kind = websocket::MessageReader::Kind;

// One event's checks; returns its description for the comparison of the two reads.
std::string checked(websocket::MessageReader::Event& ev) {
    std::string out(1, static_cast<char>('0' + static_cast<int>(ev.kind)));
    switch (ev.kind) {
        case Kind::Text:
        case Kind::Binary:
            FUZZ_CHECK(ev.message.size() <= websocket::MessageReader::MaxMessage);
            FUZZ_CHECK(
                websocket::ValidUtf8({reinterpret_cast<const std::uint8_t*>(ev.message.data()),
                                      ev.message.size()}) == fuzz::IsUtf8(ev.message));
            out += ev.message;
            break;
        case Kind::Ping:
        case Kind::Pong:
        case Kind::Close:
            FUZZ_CHECK(ev.controlSize <= websocket::MaxControlPayload);
            if (ev.kind == Kind::Close) {
                checkClose(ev.Control());
            }
            out += asText(ev.Control());
            break;
        case Kind::Protocol:
            FUZZ_CHECK(!ev.error.reason.empty() && ev.error.reason.size() <= 123);
            out += ev.error.reason;
            break;
        default:
            break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> stream(data, size);
    websocket::HeaderParse parse = websocket::ParseFrameHeader(stream);
    if (parse.header) {
        checkHeader(stream, *parse.header, parse.needed);
    } else {
        FUZZ_CHECK(parse.needed > size && parse.needed <= websocket::MaxFrameHeader);
    }
    const auto whole = websocket::ReadInPieces(
        stream, [](std::size_t) { return std::size_t{0}; }, false, checked);
    const auto pieces = websocket::ReadInPieces(
        stream, [&](std::size_t round) { return std::size_t{1} + data[round % size] % 23; }, true,
        checked);
    FUZZ_CHECK(whole == pieces);
    return 0;
}
