#include "websocket/messageReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace websocket {

void MessageReader::Feed(std::span<const std::uint8_t> bytes) {
    if (failed_) {
        return;
    }
    used_ = 0;
    if (HasKept()) {
        std::string& pending = bytes_->pending;
        pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        in_ = reinterpret_cast<const std::uint8_t*>(pending.data());
        inSize_ = pending.size();
        fromPending_ = true;
        return;
    }
    in_ = bytes.data();
    inSize_ = bytes.size();
    fromPending_ = false;
}

MessageReader::Event MessageReader::Next() {
    while (used_ < inSize_) {
        if (inFrame_) {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(frameLeft_, inSize_ - used_));
            std::string& joining = own().message;
            const std::size_t start = joining.size();
            joining.append(reinterpret_cast<const char*>(in_) + used_, take);
            auto* data = reinterpret_cast<std::uint8_t*>(joining.data()) + start;
            framePhase_ = static_cast<std::uint8_t>(Unmask({data, take}, frameMask_, framePhase_));
            used_ += take;
            frameLeft_ -= take;
            if (frameLeft_ == 0) {
                inFrame_ = false;
                if (frameFin_) {
                    return finishMessage();
                }
            }
            continue;
        }
        const HeaderParse parsed = ParseFrameHeader({in_ + used_, inSize_ - used_});
        if (!parsed.header) {
            break;
        }
        const FrameHeader& h = *parsed.header;
        if (auto bad = CheckFrame(h, inMessage_)) {
            return fail(Kind::Protocol, std::move(*bad));
        }
        if (IsControl(h.opcode)) {
            const auto length = static_cast<std::size_t>(h.length);
            if (inSize_ - used_ < h.size + length) {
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
            std::memcpy(ev.control.data(), in_ + used_ + h.size, length);
            Unmask({ev.control.data(), length}, h.mask);
            ev.controlSize = length;
            used_ += h.size + length;
            return ev;
        }
        used_ += h.size;
        if (!inMessage_) {
            messageText_ = h.opcode == static_cast<std::uint8_t>(Opcode::Text);
            inMessage_ = true;
        }
        if (h.length > MaxMessage - (bytes_ ? bytes_->message.size() : 0)) {
            return fail(Kind::TooLarge, {Errc::ReadLimit, "read limit exceeded"});
        }
        inFrame_ = h.length > 0;
        frameLeft_ = h.length;
        frameMask_ = h.mask;
        framePhase_ = 0;
        frameFin_ = h.fin;
        if (!inFrame_ && h.fin) {
            return finishMessage();
        }
    }
    Keep();
    return {};
}

void MessageReader::Keep() {
    if (in_ == nullptr) {
        return;
    }
    const char* rest = reinterpret_cast<const char*>(in_) + used_;
    const std::size_t size = inSize_ - used_;
    if (fromPending_) {
        // The kept bytes were read in place: what is left of them replaces them.
        std::string left(rest, size);
        bytes_->pending = std::move(left);
    } else if (size > 0) {
        own().pending.assign(rest, size);
    }
    in_ = nullptr;
    inSize_ = used_ = 0;
    fromPending_ = false;
    tidy();
}

void MessageReader::Release() {
    failed_ = true;
    in_ = nullptr;
    inSize_ = used_ = 0;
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

MessageReader::Event MessageReader::fail(Kind kind, ProtocolError error) {
    if (fromPending_) {
        bytes_->pending = std::string();
    }
    failed_ = true;
    in_ = nullptr;
    inSize_ = used_ = 0;
    fromPending_ = false;
    Event ev;
    ev.kind = kind;
    ev.error = std::move(error);
    return ev;
}

MessageReader::Event MessageReader::finishMessage() {
    inMessage_ = false;
    Event ev;
    ev.kind = messageText_ ? Kind::Text : Kind::Binary;
    if (bytes_) {
        ev.message = std::move(bytes_->message);
        bytes_->message = std::string();
    }
    return ev;
}

}  // namespace websocket
