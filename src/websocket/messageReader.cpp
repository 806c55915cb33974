/*
 * Cuts a client's byte stream into WebSocket events. Feed picks what to read, Next parses and
 * judges headers, copies control frames out whole and unmasks data payloads into the joined
 * message, and Keep stores an unread rest for the next Feed. While fromPending_ is set, the input
 * points into bytes_->pending, so that string must stay unchanged until Keep, fail or Release ends
 * the pass.
 */
#include "websocket/messageReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace websocket {

std::span<const std::uint8_t> MessageReader::Feed(std::span<const std::uint8_t> bytes) {
    if (failed_) {
        return {};
    }
    if (!HasKept()) {
        fromPending_ = false;
        return bytes;
    }
    std::string& pending = bytes_->pending;
    // Appending may move the buffer, so a span that an earlier Feed gave from it must no longer be
    // used.
    pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    fromPending_ = true;
    return {reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()};
}

MessageReader::Event MessageReader::Next(std::span<const std::uint8_t>& input) {
    while (!input.empty()) {
        if (inFrame_) {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft_, input.size()));
            std::string& joining = own().message;
            const std::size_t start = joining.size();
            joining.append(reinterpret_cast<const char*>(input.data()), take);
            auto* data = reinterpret_cast<std::uint8_t*>(joining.data()) + start;
            // The phase carries the mask position between pieces: a payload of 10 bytes arriving
            // as 6 and 4 leaves phase 2 after the first, so the second starts at mask byte 2.
            framePhase_ = static_cast<std::uint8_t>(Unmask({data, take}, frameMask_, framePhase_));
            input = input.subspan(take);
            frameLeft_ -= take;
            if (frameLeft_ == 0) {
                inFrame_ = false;
                if (frameFin_) {
                    return finishMessage();
                }
            }
            continue;
        }
        const HeaderParse parsed = ParseFrameHeader(input);
        if (!parsed.header) {
            break;
        }
        const FrameHeader& h = *parsed.header;
        if (auto bad = CheckFrame(h, inMessage_)) {
            return fail(Kind::Protocol, std::move(*bad), input);
        }
        if (IsControl(h.opcode)) {
            const auto length = static_cast<std::size_t>(h.length);
            // A control frame is taken whole or left unread: a ping with 5 payload bytes needs 2 +
            // 4 + 5 = 11, and if only 8 are there, all 8 are kept and parsed again.
            if (input.size() < h.size + length) {
                break;
            }
            Event ev;
            switch (static_cast<Opcode>(h.opcode)) {
                case Opcode::Ping:
                    ev.kind = Kind::Ping;
                    break;
                case Opcode::Pong:
                    ev.kind = Kind::Pong;
                    break;
                default:
                    ev.kind = Kind::Close;
                    break;
            }
            // Relies on CheckFrame to refuse lengths above MaxControlPayload, the size of this
            // array.
            std::memcpy(ev.control.data(), input.data() + h.size, length);
            Unmask({ev.control.data(), length}, h.mask);
            ev.controlSize = length;
            input = input.subspan(h.size + length);
            return ev;
        }
        input = input.subspan(h.size);
        if (!inMessage_) {
            messageText_ = h.opcode == static_cast<std::uint8_t>(Opcode::Text);
            inMessage_ = true;
        }
        // Comparing with the room left avoids a sum that a huge declared length could overflow.
        // With 10 MiB joined, a frame of 6 MiB passes and one byte more is refused.
        if (h.length > MaxMessage - (bytes_ ? bytes_->message.size() : 0)) {
            return fail(Kind::TooLarge, {Errc::ReadLimit, "read limit exceeded"}, input);
        }
        inFrame_ = h.length > 0;
        frameLeft_ = h.length;
        frameMask_ = h.mask;
        framePhase_ = 0;
        frameFin_ = h.fin;
        // An empty frame never reaches the payload branch, so an empty final one must end the
        // message here.
        if (!inFrame_ && h.fin) {
            return finishMessage();
        }
    }
    Keep(input);
    input = {};
    return {};
}

void MessageReader::Keep(std::span<const std::uint8_t> rest) {
    if (failed_) {
        return;
    }
    const char* data = reinterpret_cast<const char*>(rest.data());
    if (fromPending_) {
        // The kept bytes were read in place: what is left of them replaces them.
        std::string left(data, rest.size());
        bytes_->pending = std::move(left);
    } else if (!rest.empty()) {
        own().pending.assign(data, rest.size());
    }
    fromPending_ = false;
    tidy();
}

void MessageReader::Release() {
    // Makes later Feed calls give nothing and Keep return before it touches the freed block.
    failed_ = true;
    fromPending_ = false;
    bytes_.reset();
}

MessageReader::Bytes& MessageReader::own() {
    if (!bytes_) {
        bytes_ = std::make_unique<Bytes>();
    }
    return *bytes_;
}

void MessageReader::tidy() {
    if (bytes_ && bytes_->pending.empty() && bytes_->message.empty()) {
        bytes_.reset();
    }
}

MessageReader::Event MessageReader::fail(Kind kind, ProtocolError error,
                                         std::span<const std::uint8_t>& input) {
    if (fromPending_) {
        bytes_->pending = std::string();
    }
    failed_ = true;
    fromPending_ = false;
    input = {};
    Event ev;
    ev.kind = kind;
    ev.error = std::move(error);
    return ev;
}

// Leaves the block in place even when it is now empty, since the input may still point into
// pending; Keep frees it later through tidy.
MessageReader::Event MessageReader::finishMessage() {
    inMessage_ = false;
    Event ev;
    ev.kind = messageText_ ? Kind::Text : Kind::Binary;
    if (bytes_) {
        ev.message = std::move(bytes_->message);
        // A moved-from string has no promised content, and the size check and tidy need this one
        // empty.
        bytes_->message = std::string();
    }
    return ev;
}

}  // namespace websocket
