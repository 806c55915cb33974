#pragma once

// A client's side of a WebSocket connection read from bytes as they arrive: no sockets, no
// clock. Bytes go in with Feed; Next hands out one event at a time (a whole message, a control
// frame, a protocol error) or says it needs more bytes. The owner may stop taking events at
// any point (while an answer it wrote waits for the socket, say): Keep then copies what is left
// of the bytes fed, which are read first at the next Feed.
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

    // Bytes that arrived. They stay the caller's: they are read in place until Next gives
    // NeedMore or Keep is called, and must stay as they are until then. Bytes kept from before
    // come first. An empty feed resumes the kept bytes alone.
    void Feed(std::span<const std::uint8_t> bytes);
    // The next event of the bytes fed. After Protocol or TooLarge the rest of the bytes is
    // dropped and nothing more is read.
    Event Next();
    // Copies what is left of the bytes fed, for a caller that stops before NeedMore.
    void Keep();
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
    Event fail(Kind kind, ProtocolError error);
    Event finishMessage();

    std::unique_ptr<Bytes> bytes_;
    // What Feed gave, read in place; from bytes_->pending when it joined kept bytes.
    const std::uint8_t* in_ = nullptr;
    std::size_t inSize_ = 0;
    std::size_t used_ = 0;
    bool fromPending_ = false;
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
