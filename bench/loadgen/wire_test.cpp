/*
 * Checks the wire functions against literal byte strings, without sockets. Streams are fed to the
 * readers whole and in small pieces, since a read may end anywhere, and the results must not
 * depend on the split. The helpers build server frames independently of AppendClientFrame, which
 * writes masked client frames only, and turn reader events into short strings that can be compared
 * as lists.
 */
#include "wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace loadgen {
namespace {

// Takes ints so that values above 127 and zero bytes can be listed without casts or a string that
// ends at the first NUL.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) {
        out.push_back(char(b));
    }
    return out;
}

// An unmasked server frame, the way the server writes them.
std::string serverFrame(int firstByte, std::string_view payload) {
    std::string out(1, char(firstByte));
    auto n = payload.size();
    if (n < 126) {
        out.push_back(char(n));
    } else if (n <= 0xFFFF) {
        // A size of 300 becomes 126, 1, 44, since 1 * 256 + 44 = 300.
        out += bytes({126, int(n >> 8), int(n & 0xFF)});
    } else {
        out.push_back(char(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(char((n >> shift) & 0xFF));
        }
    }
    return out.append(payload);
}

// Feeds `stream` in pieces of `chunk` bytes and names every event the reader yields.
std::vector<std::string> readEvents(std::string_view stream, std::size_t chunk) {
    ByteBuffer in;
    MessageReader reader;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        in.Append(stream.substr(at, chunk));
        // Drains the reader after each piece, as one piece may complete several frames.
        for (auto ev = reader.Next(in); ev.kind != WsEvent::Kind::NeedMore; ev = reader.Next(in)) {
            // Indexed by the value of WsEvent::Kind, so the order must follow that enum; the empty
            // first name stands for NeedMore, which ends the loop before it is used.
            static const char* names[] = {"", "message", "ping", "pong", "close", "error"};
            std::string name = names[int(ev.kind)];
            if (ev.kind == WsEvent::Kind::Message && ev.opcode == Opcode::Binary) {
                name = "binary";
            }
            // Shows at most 16 bytes of the data and then its full size, so large payloads stay
            // legible in a failure: 300 times "m" reads as 16 of them and "/300". The copy is
            // needed because the view doesn't outlive the next call.
            out.push_back(name + ":" + std::string(ev.data.substr(0, 16)) + "/" +
                          std::to_string(ev.data.size()));
            // An error ends the stream. Some errors leave their frame unconsumed, and calling
            // again would yield the same one forever.
            if (ev.kind == WsEvent::Kind::Error) {
                return out;
            }
        }
    }
    return out;
}

TEST(Handshake, AcceptKeyAndReply) {
    EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // 16 bytes in base64 take 24 characters, padding included.
    EXPECT_EQ(MakeKey(7).size(), 24u);
    EXPECT_NE(MakeKey(7), MakeKey(8));

    std::string ok =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "sec-websocket-accept:  s3pPLMBiTxaQ9kYGEgXk/W9LzKo=\r\n\r\n";
    // The header name is in lower case and two blanks precede the value, so this also covers the
    // case folding and trimming of HeaderValue.
    EXPECT_TRUE(IsUpgradeReply(ok, "s3pPLMBiTxaQ9kYGEgXk/W9LzKo="));
    EXPECT_FALSE(IsUpgradeReply(ok, "AAAALMBiTxaQ9kYGEgXk/W9LzKo="));
    // The accept value matches here; the status alone makes it fail.
    EXPECT_FALSE(
        IsUpgradeReply("HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Accept: "
                       "s3pPLMBiTxaQ9kYGEgXk/W9LzKo=\r\n\r\n",
                       "s3pPLMBiTxaQ9kYGEgXk/W9LzKo="));
}

TEST(ClientFrame, MatchesTheMaskedExampleOfTheRfc) {
    std::string out;
    AppendClientFrame(out, Opcode::Text, "Hello", 0x37fa213d);
    // 0x85 is the mask bit plus length 5. "H" is 0x48, and 0x48 ^ 0x37 = 0x7f; the fifth letter
    // "o" wraps around to the first key byte, 0x6f ^ 0x37 = 0x58.
    EXPECT_EQ(out, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(ClientFrame, LengthEncodingsAtTheirBoundaries) {
    struct Case {
        std::size_t size;
        std::string head;  // bytes before the mask key
    };
    // Both sides of each change of form: 125 is the last one-byte length, 126 to 65535 take two
    // extra bytes and 65536 takes eight.
    const Case cases[] = {
        {0, bytes({0x81, 0x80})},
        {125, bytes({0x81, 0x80 | 125})},
        {126, bytes({0x81, 0x80 | 126, 0x00, 0x7E})},
        {65535, bytes({0x81, 0x80 | 126, 0xFF, 0xFF})},
        {65536, bytes({0x81, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string payload(c.size, 'a');
        std::string out;
        AppendClientFrame(out, Opcode::Text, payload, 0x01020304);
        // Fatal, because the checks below index into out; the 4 is the mask key.
        ASSERT_EQ(out.size(), c.head.size() + 4 + c.size);
        EXPECT_EQ(out.substr(0, c.head.size()), c.head);
        std::string key = out.substr(c.head.size(), 4);
        EXPECT_EQ(key, bytes({1, 2, 3, 4}));
        for (std::size_t i = 0; i < c.size; ++i) {
            // Applying the same key again undoes the mask, so every byte must come back as "a".
            ASSERT_EQ(char(out[c.head.size() + 4 + i] ^ key[i % 4]), 'a') << i;
        }
    }
}

TEST(MessageReader, EventsWhateverTheReadSizes) {
    // Above 65535, so that the 64-bit length is used.
    std::string big(70000, 'b');
    struct Case {
        std::string_view name;
        std::string stream;
        std::vector<std::string> events;
    };
    // Expected strings have the form of readEvents: kind, up to 16 bytes, size. The ping inside
    // the fragments comes out before the message it interrupts, and the error cases stop at the
    // first bad frame. The 126 byte ping is well encoded but over the limit of 125 for control
    // frames.
    const Case cases[] = {
        {"text and empty text",
         serverFrame(0x81, "hello") + serverFrame(0x81, ""),
         {"message:hello/5", "message:/0"}},
        {"16-bit length",
         serverFrame(0x81, std::string(300, 'm')),
         {"message:mmmmmmmmmmmmmmmm/300"}},
        {"64-bit length", serverFrame(0x82, big), {"binary:bbbbbbbbbbbbbbbb/70000"}},
        {"fragments around a ping",
         serverFrame(0x01, "ab") + serverFrame(0x89, "p") + serverFrame(0x00, "cd") +
             serverFrame(0x80, "e"),
         {"ping:p/1", "message:abcde/5"}},
        {"pong then close",
         serverFrame(0x8A, "") + serverFrame(0x88, bytes({0x03, 0xe8})),
         {"pong:/0", "close:\x03\xe8/2"}},
        {"masked frame", bytes({0x81, 0x81, 1, 2, 3, 4, 'x'}), {"error:masked server fr/19"}},
        {"reserved bits", serverFrame(0xC1, "x"), {"error:reserved bits se/17"}},
        {"continuation first", serverFrame(0x80, "x"), {"error:continuation wit/30"}},
        {"text inside a fragmented text",
         serverFrame(0x01, "a") + serverFrame(0x81, "b"),
         {"error:new message insi/35"}},
        {"long ping", serverFrame(0x89, std::string(126, 'p')), {"error:bad control fram/17"}},
        {"unknown opcode", serverFrame(0x83, "x"), {"error:unknown opcode/14"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole stream at once has several frames waiting together; single bytes stop inside
        // every header and length field; 7 gives splits at uneven places.
        EXPECT_EQ(readEvents(c.stream, c.stream.size()), c.events);
        EXPECT_EQ(readEvents(c.stream, 1), c.events);
        EXPECT_EQ(readEvents(c.stream, 7), c.events);
    }
}

TEST(HttpResponse, PipelinedRepliesSplitAnywhere) {
    // The first reply has its length header in lower case, and the 204 has none at all: its status
    // says there is no body, so the 404 must be found right behind it.
    std::string stream =
        "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"
        "HTTP/1.1 204 No Content\r\n\r\n"
        "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}";
    for (std::size_t chunk : {std::size_t(1), std::size_t(10), stream.size()}) {
        SCOPED_TRACE(chunk);
        ByteBuffer in;
        std::vector<std::string> seen;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            in.Append(std::string_view(stream).substr(at, chunk));
            HttpResponse r;
            // Leaves on NeedMore and on Error alike; an error would show up as replies missing
            // from seen.
            while (NextResponse(in, r) == ParseStatus::Done) {
                seen.push_back(std::to_string(r.status) + " " + std::string(r.body));
            }
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"200 hello", "204 ", "404 {}"}));
        // No bytes may be left over, which shows that each reply consumed exactly its head and
        // body.
        EXPECT_TRUE(in.Data().empty());
    }
}

TEST(HttpResponse, UndelimitedOrBrokenRepliesAreErrors) {
    // One case for each reason to refuse: a 200 without a length, a transfer coding, a length that
    // isn't a number, and a start that isn't HTTP. All heads are complete, so NeedMore would be
    // wrong.
    for (std::string_view reply : {
             "HTTP/1.1 200 OK\r\n\r\n",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
             "SMTP 220 hello\r\n\r\n",
         }) {
        SCOPED_TRACE(reply);
        ByteBuffer in;
        in.Append(reply);
        HttpResponse r;
        EXPECT_EQ(NextResponse(in, r), ParseStatus::Error);
    }
}

TEST(HttpRequest, BodiesContinueAndErrors) {
    ByteBuffer in;
    RequestReader reader;
    HttpRequest req;
    in.Append(
        "POST /hook HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    // The head is complete but none of the 3 body bytes is there, so Continue comes first; the
    // same call again must give only NeedMore.
    EXPECT_EQ(reader.Next(in, req), ParseStatus::Continue);
    EXPECT_EQ(reader.Next(in, req), ParseStatus::NeedMore);
    in.Append("ab");
    EXPECT_EQ(reader.Next(in, req), ParseStatus::NeedMore);
    // The "c" completes the first body, and the second request follows in the same piece; it must
    // wait in the buffer for its own call.
    in.Append("cPOST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(reader.Next(in, req), ParseStatus::Done);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/hook");
    EXPECT_EQ(req.body, "abc");
    ASSERT_EQ(reader.Next(in, req), ParseStatus::Done);
    EXPECT_EQ(req.target, "/x");
    EXPECT_EQ(req.body, "");

    // The length -1 is refused because it is parsed as an unsigned number, and the last case has
    // no space to split a start line at.
    for (std::string_view bad :
         {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
          "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "GARBAGE\r\n\r\n"}) {
        SCOPED_TRACE(bad);
        ByteBuffer b;
        RequestReader r;
        b.Append(bad);
        EXPECT_EQ(r.Next(b, req), ParseStatus::Error);
    }
}

TEST(Json, TokensAndListenersOfAChannelReply) {
    // Shaped to include null members next to strings and a blank before the number, which is
    // followed directly by the closing brace.
    std::string body =
        R"({"publisher_token":"ab12","subscriber_token":"cd34","subscriber_message_hook_url":null,)"
        R"("tag":null,"listeners": 10000})";
    EXPECT_EQ(JsonString(body, "publisher_token"), "ab12");
    EXPECT_EQ(JsonString(body, "subscriber_token"), "cd34");
    // A null member and a missing one both give nullopt.
    EXPECT_EQ(JsonString(body, "tag"), std::nullopt);
    EXPECT_EQ(JsonInt(body, "listeners"), 10000);
    EXPECT_EQ(JsonInt(body, "missing"), std::nullopt);
}

TEST(Metrics, SumOfTheSamplesWithALabel) {
    // The samples hold the traps: a longer metric name with the same start, the wanted label in
    // first and in second place, a label value that only begins alike, a value that isn't a
    // number, and an end without a line feed.
    const std::string_view text =
        "# HELP switchboard_hook_posts_in_flight Hook POSTs accepted and not ended.\n"
        "# TYPE switchboard_hook_posts_in_flight gauge\n"
        "switchboard_hook_posts_in_flight_peak 99\n"
        "switchboard_hook_posts_in_flight 4064\n"
        "switchboard_hook_posts_total{outcome=\"2xx\"} 12\n"
        "switchboard_hook_posts_total{outcome=\"dropped\",reason=\"bytes\"} 5000\n"
        "switchboard_hook_posts_total{reason=\"waited\",outcome=\"dropped\"} 936\n"
        "switchboard_hook_posts_total{outcome=\"dropped_not\"} 1\n"
        "switchboard_broken x\n"
        "switchboard_last 7";
    EXPECT_EQ(MetricSum(text, "switchboard_hook_posts_in_flight"), 4064);  // not the _peak one
    // The label alone or beside others, in any place; not a label value it only begins.
    EXPECT_EQ(MetricSum(text, "switchboard_hook_posts_total", R"(outcome="dropped")"), 5936);
    // Without a label all four samples count: 12 + 5000 + 936 + 1 = 5949.
    EXPECT_EQ(MetricSum(text, "switchboard_hook_posts_total"), 5949);
    EXPECT_EQ(MetricSum(text, "switchboard_hook_posts_total", R"(outcome="failed")"), std::nullopt);
    // The metric exists, but its only value isn't an integer, so the answer is empty and not 0.
    EXPECT_EQ(MetricSum(text, "switchboard_broken"), std::nullopt);
    EXPECT_EQ(MetricSum(text, "switchboard_last"), 7);  // no line feed after the last line
    EXPECT_EQ(MetricSum("", "switchboard_last"), std::nullopt);
}

}  // namespace
}  // namespace loadgen
