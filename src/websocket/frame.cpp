/*
 * Decodes, checks and builds WebSocket frames in memory, keeping no state between calls. For a
 * received frame the path is ParseFrameHeader until it yields a header, then CheckFrame, then
 * Unmask over the payload; a close frame's unmasked payload goes on to ParseClosePayload. The
 * caller keeps what spans several calls: whether a message is open and the mask phase.
 * BuildFrameHeader serves the opposite direction and writes headers without a mask.
 */
#include "websocket/frame.h"

#include <cstring>

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace websocket {

namespace {

// Shifts in one byte at a time, so the host's byte order plays no part: 0x01 0x2c gives 300. With
// n above 8 the leading bytes would be shifted out.
std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

ProtocolError protocolError(Errc code, std::string reason) {
    return ProtocolError{code, std::move(reason)};
}

}  // namespace

HeaderParse ParseFrameHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) {
        return {std::nullopt, 2};
    }
    const std::uint8_t b0 = bytes[0];
    const std::uint8_t b1 = bytes[1];
    const std::uint8_t len7 = b1 & 0x7f;
    // The 7-bit length doubles as a selector: up to 125 it is the length itself, 126 announces 2
    // more bytes and 127 announces 8. A second byte of 0xfe means masked with selector 126, so the
    // header takes 2 + 2 + 4 = 8 bytes.
    const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const bool masked = (b1 & 0x80) != 0;
    const std::size_t size = 2 + extended + (masked ? 4 : 0);
    if (bytes.size() < size) {
        return {std::nullopt, size};
    }
    FrameHeader h;
    h.fin = (b0 & 0x80) != 0;
    h.rsv = b0 & 0x70;
    h.opcode = b0 & 0x0f;
    h.masked = masked;
    h.length = extended == 0 ? len7 : readBigEndian(bytes.data() + 2, extended);
    if (masked) {
        std::memcpy(h.mask.data(), bytes.data() + 2 + extended, 4);
    }
    h.size = size;
    return {h, size};
}

// The order of the checks decides which error is reported for a frame with several faults:
// reserved bits come first, then the rules of the opcode, and the missing mask last.
std::optional<ProtocolError> CheckFrame(const FrameHeader& h, bool inMessage) {
    if (h.rsv != 0) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string reason = "unexpected reserved bits 0x";
        // rsv keeps its place in the first byte, so the two hex digits show it unshifted: the top
        // reserved bit alone reads 0x40.
        reason += digits[h.rsv >> 4];
        reason += digits[h.rsv & 0xf];
        return protocolError(Errc::BadReservedBits, std::move(reason));
    }
    switch (static_cast<Opcode>(h.opcode)) {
        case Opcode::Close:
        case Opcode::Ping:
        case Opcode::Pong:
            // Control frames are not tested against inMessage, since they may arrive between the
            // fragments of a message.
            if (h.length > MaxControlPayload) {
                return protocolError(Errc::ControlTooLong, "control frame length > 125");
            }
            if (!h.fin) {
                return protocolError(Errc::ControlNotFinal, "control frame not final");
            }
            break;
        case Opcode::Text:
        case Opcode::Binary:
            if (inMessage) {
                return protocolError(Errc::MessageStartBeforeFinal,
                                     "message start before final message frame");
            }
            break;
        case Opcode::Continuation:
            if (!inMessage) {
                return protocolError(Errc::ContinuationAfterFinal,
                                     "continuation after final message frame");
            }
            break;
        default:
            return protocolError(Errc::UnknownOpcode, "unknown opcode " + std::to_string(h.opcode));
    }
    if (!h.masked) {
        return protocolError(Errc::BadMaskFlag, "incorrect mask flag");
    }
    return std::nullopt;
}

// Works in three stages: single bytes up to an 8-byte boundary, then whole words, then the
// remaining bytes. Empty data passes through them all and returns the phase reduced modulo 4.
std::size_t Unmask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& mask,
                   std::size_t phase) {
    std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    std::size_t i = 0;
    phase &= 3;
    for (; i < n && (reinterpret_cast<std::uintptr_t>(p + i) & 7) != 0; ++i) {
        p[i] ^= mask[phase];
        phase = (phase + 1) & 3;
    }
    if (n - i >= 8) {
        // The word key starts at the current phase: with phase 1 it holds mask bytes 1, 2, 3, 0,
        // 1, 2, 3, 0. Copying both key and data with memcpy keeps them in memory order, so the
        // result is the same on little-endian and big-endian hosts.
        std::uint8_t rotated[8];
        for (std::size_t k = 0; k < 8; ++k) {
            rotated[k] = mask[(phase + k) & 3];
        }
        std::uint64_t key;
        std::memcpy(&key, rotated, 8);
        // Eight bytes are two full turns of the mask, so phase needs no update here and is still
        // right for the tail.
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            word ^= key;
            std::memcpy(p + i, &word, 8);
        }
    }
    for (; i < n; ++i) {
        p[i] ^= mask[phase];
        phase = (phase + 1) & 3;
    }
    return phase;
}

std::size_t BuildFrameHeader(std::span<std::uint8_t, MaxServerFrameHeader> out, Opcode opcode,
                             bool fin, std::uint64_t length) {
    out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
    std::size_t extended = 0;
    // The protocol demands the shortest length form that fits: 125 stays in the second byte, 126
    // moves to the 2-byte form and 65536 to the 8-byte form.
    if (length <= 125) {
        out[1] = static_cast<std::uint8_t>(length);
    } else if (length <= 0xffff) {
        out[1] = 126;
        extended = 2;
    } else {
        out[1] = 127;
        extended = 8;
    }
    for (std::size_t i = 0; i < extended; ++i) {
        // Most significant byte first: a length of 300 is written as 300 >> 8 = 1, then the low
        // byte 44.
        out[2 + i] = static_cast<std::uint8_t>(length >> (8 * (extended - 1 - i)));
    }
    return 2 + extended;
}

// The gaps matter: 1005, 1006 and 1015 are reserved for reporting a condition locally and must not
// appear in a close frame.
bool ValidReceivedCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
           (code >= 3000 && code <= 4999);
}

void throw_exception_from_error(const ProtocolError& e, const boost::source_location& loc) {
    boost::throw_exception(boost::system::system_error(make_error_code(e.code), e.reason), loc);
}

boost::system::result<ClosePayload, ProtocolError> ParseClosePayload(
    std::span<const std::uint8_t> payload) {
    // Without two bytes there is no code: the frame carries "no status" and no text.
    if (payload.size() < 2) {
        return ClosePayload{1005, {}};
    }
    // The code is big-endian: bytes 0x03 0xe8 give 3 * 256 + 232 = 1000.
    const int code = (payload[0] << 8) | payload[1];
    if (!ValidReceivedCloseCode(code)) {
        return protocolError(Errc::BadCloseCode, "invalid close code");
    }
    const auto text = payload.subspan(2);
    if (!ValidUtf8(text)) {
        return protocolError(Errc::BadCloseUtf8, "invalid utf8 payload in close frame");
    }
    return ClosePayload{code, std::string(text.begin(), text.end())};
}

// Walks from lead byte to lead byte. The lead sets how many bytes follow and, through lo and hi,
// the range of the second byte; that narrower range is enough to shut out overlong forms,
// surrogates and values past the Unicode limit.
bool ValidUtf8(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = bytes[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xbf;
        // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII; like a
        // stray continuation byte, they end in the final else.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            if (c == 0xe0) {
                lo = 0xa0;  // overlong
            } else if (c == 0xed) {
                hi = 0x9f;  // surrogates
            }
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            if (c == 0xf0) {
                lo = 0x90;  // overlong
            } else if (c == 0xf4) {
                hi = 0x8f;  // beyond U+10FFFF
            }
        } else {
            return false;
        }
        // n - i counts the lead byte too, so a three-byte sequence needs n - i of at least 3. This
        // must come before bytes[i + 1] is read.
        if (n - i <= extra) {
            return false;
        }
        if (bytes[i + 1] < lo || bytes[i + 1] > hi) {
            return false;
        }
        for (std::size_t k = 2; k <= extra; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace websocket
