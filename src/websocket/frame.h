#pragma once

// The RFC 6455 frame codec: pure functions over bytes, no sockets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "websocket/errors.h"

namespace websocket {

enum class Opcode : std::uint8_t {
    Continuation = 0,
    Text = 1,
    Binary = 2,
    Close = 8,
    Ping = 9,
    Pong = 10,
};

inline constexpr std::size_t MaxControlPayload = 125;
// 2 bytes, 8 bytes of extended length, 4 bytes of mask key.
inline constexpr std::size_t MaxFrameHeader = 14;
// A server frame header is never masked.
inline constexpr std::size_t MaxServerFrameHeader = 10;

inline constexpr bool IsControl(std::uint8_t opcode) {
    return (opcode & 0x8) != 0;
}

struct FrameHeader {
    bool fin = false;
    std::uint8_t rsv = 0;  // the reserved bits as they stand in the first byte (0x70 mask)
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint64_t length = 0;
    std::array<std::uint8_t, 4> mask{};
    std::size_t size = 0;  // bytes of the header on the wire
};

// Outcome of ParseFrameHeader: either a header, or the number of bytes the header needs
// in all (a lower bound while the first two bytes are incomplete).
struct HeaderParse {
    std::optional<FrameHeader> header;
    std::size_t needed = 0;
};

// Parses the header at the start of `bytes`; call again with more bytes while it asks
// for them. Does not judge the header: see CheckFrame.
HeaderParse ParseFrameHeader(std::span<const std::uint8_t> bytes);

struct ProtocolError {
    Errc code;
    std::string reason;  // sent as the close frame's text and after "websocket: "
};

// Judges a client frame. `inMessage` is true while a fragmented data message is open.
std::optional<ProtocolError> CheckFrame(const FrameHeader& h, bool inMessage);

// XORs `data` with the mask key, `phase` being the payload offset of data[0] modulo 4.
// Returns the phase after `data`, so a payload can be unmasked in pieces.
std::size_t Unmask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& mask,
                   std::size_t phase = 0);

// Writes an unmasked frame header into `out`; returns its size.
std::size_t BuildFrameHeader(std::span<std::uint8_t, MaxServerFrameHeader> out, Opcode opcode,
                             bool fin, std::uint64_t length);

struct ClosePayload {
    int code = 0;  // 1005 when the frame carried none
    std::string text;
};

// Lets the result below throw from value(); nothing here calls it.
[[noreturn]] void throw_exception_from_error(const ProtocolError& e,
                                             const boost::source_location& loc);

// Reads a received close frame's payload: fewer than two bytes (no code) give code 1005 and
// an empty text; anything longer must start with a valid code and continue with UTF-8 text.
boost::system::result<ClosePayload, ProtocolError> ParseClosePayload(
    std::span<const std::uint8_t> payload);

// Close codes a peer may send: 1000-1003, 1007-1013, 3000-4999.
bool ValidReceivedCloseCode(int code);

bool ValidUtf8(std::span<const std::uint8_t> bytes);

}  // namespace websocket
