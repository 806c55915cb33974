#pragma once

// A client's side of a WebSocket connection read from bytes as they arrive: no sockets, no
// clock. Bytes go in with Feed; Next hands out one event at a time (a whole message, a control
// frame, a protocol error) or says it needs more bytes. The owner may stop taking events at
// any point (while an answer it wrote waits for the socket, say): Keep then copies what is left
// of the bytes fed, which are read first at the next Feed. The bytes being read are the
// caller's to hold (on its stack), so an idle reader is no bigger than its frame state.
//
// While idle between frames the reader holds no memory of its own; the start of a frame that
// has not arrived whole and the message being joined live in one block made when first needed
// and let go of once both are empty. A message grows with the bytes that arrive, so a declared
// length alone commits no memory; one longer than MaxMessage in all is refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "websocket/frame.h"

namespace websocket {

class MessageReader {
public:
    // Largest message accepted, over all its frames.
    static constexpr std::size_t MaxMessage = std::size_t{16} << 20;

    enum class Kind : std::uint8_t {
        NeedMore,  // the bytes fed are used up
        Text,      // a whole text message (its bytes are not checked for UTF-8)
        Binary,    // a whole binary message
        Ping,
        Pong,
        Close,     // a close frame, payload not judged yet (see ParseClosePayload)
        Protocol,  // a frame broke the protocol: error says how
        TooLarge,  // the message would pass MaxMessage
    };

    struct Event {
        Kind kind = Kind::NeedMore;
        std::string message;  // Text, Binary
        // Ping, Pong, Close: the unmasked payload.
        std::array<std::uint8_t, MaxControlPayload> control;
        std::size_t controlSize = 0;
        ProtocolError error{};  // Protocol

        std::span<std::uint8_t> Control() { return {control.data(), controlSize}; }
    };

    // Bytes that arrived: gives the bytes to read, BYTES themselves or, after bytes kept from
    // before, those joined with BYTES. Either stays as it is until Next has used it up or Keep
    // is called. An empty feed resumes the kept bytes alone.
    std::span<const std::uint8_t> Feed(std::span<const std::uint8_t> bytes);
    // The next event of INPUT (what Feed gave, less what Next has read of it), which moves past
    // what was read. After Protocol or TooLarge the rest is dropped and nothing more is read.
    Event Next(std::span<const std::uint8_t>& input);
    // Copies REST, what is left of what Feed gave, for a caller that stops before NeedMore.
    void Keep(std::span<const std::uint8_t> rest);
    // Bytes kept that Next has not gone through yet.
    bool HasKept() const { return bytes_ && !bytes_->pending.empty(); }
    // Lets go of everything held; nothing more is read.
    void Release();

private:
    struct Bytes {
        std::string pending;  // the start of a frame, or bytes kept for the next Feed
        std::string message;  // the message being joined
    };
    Bytes& own();
    void tidy();
    Event fail(Kind kind, ProtocolError error, std::span<const std::uint8_t>& input);
    Event finishMessage();

    std::unique_ptr<Bytes> bytes_;
    bool fromPending_ = false;  // what Feed gave is bytes_->pending, read in place
    // The data frame whose payload is arriving.
    std::uint64_t frameLeft_ = 0;
    std::array<std::uint8_t, 4> frameMask_{};
    std::uint8_t framePhase_ = 0;
    bool inFrame_ = false;
    bool frameFin_ = false;
    bool inMessage_ = false;
    bool messageText_ = false;
    bool failed_ = false;
};

}  // namespace websocket
