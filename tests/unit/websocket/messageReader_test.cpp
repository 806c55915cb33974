/*
 * Builds masked client frames as raw bytes, runs them through a MessageReader and compares the
 * events that come out with expected text. In the table and limit tests, frames are joined into
 * one stream, ReadInPieces feeds it in pieces of a chosen size, and each event becomes a short
 * string ending in "|". The last test calls Feed, Next, HasKept and Release directly, because what
 * the reader holds between feeds does not show in the event text.
 */
#include "websocket/messageReader.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "readInPieces.h"

namespace websocket {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = MessageReader::Kind;

// A client frame: masked, with the length in its shortest form unless `declared` says otherwise.
Bytes frame(std::uint8_t first, std::string_view payload, std::uint64_t declared = ~0ull) {
    // All ones stands for "not given". A declared length changes only the header, so a test can
    // announce a huge frame without building its payload.
    const std::uint64_t length = declared == ~0ull ? payload.size() : declared;
    Bytes out{first};
    if (length <= 125) {
        out.push_back(static_cast<std::uint8_t>(0x80 | length));
    } else if (length <= 0xffff) {
        // High byte first: a length of 300 is 0x012c and goes out as 0x01, 0x2c.
        out.insert(out.end(), {0x80 | 126, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length)});
    } else {
        out.push_back(0x80 | 127);
        for (int i = 7; i >= 0; --i) {
            out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        }
    }
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    out.insert(out.end(), mask, mask + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]);
    }
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The result owns its characters, which matters because ReadInPieces overwrites its buffer with
// 0xa5 after each feed.
std::string describe(MessageReader::Event& ev) {
    const auto control = ev.Control();
    const std::string payload(control.begin(), control.end());
    switch (ev.kind) {
        case Kind::NeedMore:
            return "more";
        case Kind::Text:
            return "text:" + ev.message;
        case Kind::Binary:
            return "binary:" + ev.message;
        case Kind::Ping:
            return "ping:" + payload;
        case Kind::Pong:
            return "pong:" + payload;
        case Kind::Close:
            return "close:" + payload;
        case Kind::Protocol:
            return "protocol:" + ev.error.reason;
        case Kind::TooLarge:
            return "too large";
    }
    return "?";
}

// The events of `bytes` read in pieces of the sizes `next` gives, joined by "|".
template <class Sizes>
std::string readAll(const Bytes& bytes, Sizes next, bool stopEach) {
    // An empty result means no event at all, while an empty text message still shows as "text:|".
    std::string seen;
    for (const std::string& e : ReadInPieces(
             bytes, [&](std::size_t) { return next(); }, stopEach, describe)) {
        seen += e + "|";
    }
    return seen;
}

TEST(MessageReader, EventsAreTheSameHoweverTheBytesArrive) {
    struct Case {
        std::string_view name;
        Bytes bytes;
        std::string events;
    };
    const std::string medium(300, 'm');
    // Reading ends at the first protocol or too large event, so frames placed after one, such as
    // "lost", must leave no trace in the expected text.
    const Case cases[] = {
        {"texts and an empty one", join({frame(0x81, "hello"), frame(0x81, "")}),
         "text:hello|text:|"},
        {"fragments with control frames between",
         join({frame(0x01, "he"), frame(0x89, "p1"), frame(0x00, "ll"), frame(0x8a, "p2"),
               frame(0x80, "o")}),
         "ping:p1|pong:p2|text:hello|"},
        {"16-bit length and binary", join({frame(0x81, medium), frame(0x82, "b")}),
         "text:" + medium + "|binary:b|"},
        {"close payload unjudged",
         frame(0x88,
               "\x03\xe8"
               "bye"),
         "close:\x03\xe8"
         "bye|"},
        {"unmasked frame", join({frame(0x81, "ok"), Bytes{0x81, 0x00}, frame(0x81, "lost")}),
         "text:ok|protocol:incorrect mask flag|"},
        {"continuation without a start", frame(0x80, "x"),
         "protocol:continuation after final message frame|"},
        {"new message inside a message", join({frame(0x01, "a"), frame(0x81, "b")}),
         "protocol:message start before final message frame|"},
        {"control frame too long", frame(0x89, std::string(126, 'p')),
         "protocol:control frame length > 125|"},
        {"reserved bits", frame(0xc1, "x"), "protocol:unexpected reserved bits 0x40|"},
        {"declared length past the limit", frame(0x81, "", MessageReader::MaxMessage + 1),
         "too large|"},
        {"a large declared length waits for its bytes",
         frame(0x81, "partial", MessageReader::MaxMessage), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed seed, set anew for each case, makes a failing split repeatable.
        std::mt19937 rng(7);
        // One piece is larger than any stream here, so everything arrives in a single feed.
        EXPECT_EQ(readAll(
                      c.bytes, [] { return std::size_t{1} << 20; }, false),
                  c.events);
        // Single bytes split every header, mask and payload.
        EXPECT_EQ(readAll(
                      c.bytes, [] { return std::size_t{1}; }, false),
                  c.events);
        // Pieces of 1 to 9 bytes, with a stop after each event, so the unread rest goes through
        // Keep and an empty Feed.
        EXPECT_EQ(readAll(
                      c.bytes, [&] { return std::size_t{1} + rng() % 9; }, true),
                  c.events);
    }
}

TEST(MessageReader, LimitCountsTheWholeMessage) {
    // One byte short of the limit, so the second fragment decides: "y" reaches MaxMessage exactly,
    // "yz" passes it by one although neither frame alone does.
    const std::string big(MessageReader::MaxMessage - 1, 'x');
    const Bytes atLimit = join({frame(0x01, big), frame(0x80, "y")});
    // Only the size is compared: six characters for "text:|" plus the message.
    EXPECT_EQ(readAll(
                  atLimit, [] { return std::size_t{1} << 16; }, false)
                  .size(),
              std::string("text:|").size() + MessageReader::MaxMessage);
    const Bytes past = join({frame(0x01, big), frame(0x80, "yz")});
    EXPECT_EQ(readAll(
                  past, [] { return std::size_t{1} << 16; }, false),
              "too large|");
}

TEST(MessageReader, KeepsBytesOnlyWhileAFrameIsIncomplete) {
    MessageReader reader;
    const Bytes whole = join({frame(0x81, "one"), frame(0x89, "")});
    // The text frame takes 9 bytes and the empty ping 6, so 14 of 15 arrive and the ping lacks its
    // last mask byte.
    auto input = reader.Feed(std::span(whole).first(whole.size() - 1));
    EXPECT_EQ(reader.Next(input).kind, Kind::Text);
    EXPECT_EQ(reader.Next(input).kind, Kind::NeedMore);
    EXPECT_TRUE(reader.HasKept());
    input = reader.Feed(std::span(whole).last(1));
    EXPECT_EQ(reader.Next(input).kind, Kind::Ping);
    EXPECT_EQ(reader.Next(input).kind, Kind::NeedMore);
    EXPECT_FALSE(reader.HasKept());
    // Nothing is read once the reader is let go of.
    reader.Release();
    // These same bytes gave a text event before the release.
    input = reader.Feed(whole);
    EXPECT_EQ(reader.Next(input).kind, Kind::NeedMore);
}

}  // namespace
}  // namespace websocket
