#pragma once

// Drives a MessageReader over a byte stream as a read side does, for the unit tests and the fuzz
// target: the stream arrives in pieces through one buffer that is spoiled after each feed (as the
// loop's shared read buffer is reused), and with `stopEach` the owner stops after every event and
// resumes with an empty feed, as a read side does while its answer waits for the socket. Reading
// ends with the bytes or at the first Protocol or TooLarge event.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "websocket/messageReader.h"

namespace websocket {

// PIECE(round) sizes each feed (0: the rest at once); SEEN(event) describes an event.
template <class Piece, class Seen>
std::vector<std::string> ReadInPieces(std::span<const std::uint8_t> stream, Piece piece,
                                      bool stopEach, Seen seen) {
    using Kind = MessageReader::Kind;
    MessageReader reader;
    std::vector<std::string> events;
    std::vector<std::uint8_t> scratch;
    std::size_t at = 0;
    bool ended = false;
    for (std::size_t round = 0; at < stream.size() && !ended; ++round) {
        std::size_t n = piece(round);
        n = n == 0 ? stream.size() - at : std::min(n, stream.size() - at);
        scratch.assign(stream.begin() + at, stream.begin() + at + n);
        at += n;
        std::span<const std::uint8_t> input = reader.Feed(scratch);
        for (;;) {
            MessageReader::Event ev = reader.Next(input);
            if (ev.kind == Kind::NeedMore) {
                break;
            }
            events.push_back(seen(ev));
            if (ev.kind == Kind::Protocol || ev.kind == Kind::TooLarge) {
                ended = true;
                break;
            }
            if (stopEach) {
                reader.Keep(input);
                input = reader.Feed({});
            }
        }
        std::fill(scratch.begin(), scratch.end(), 0xa5);
    }
    return events;
}

}  // namespace websocket
