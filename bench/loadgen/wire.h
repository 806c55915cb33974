#pragma once

// The byte-level side of the load generator: a growable input buffer, the WebSocket client
// frames and the server frames it reads, and the small HTTP/1.1 reader and writer it needs.
// No sockets here, so all of it can be driven byte by byte from tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace loadgen {

// Bytes read from a socket and not yet parsed. Views handed out by the readers below stay
// valid until the next Prepare.
class ByteBuffer {
public:
    // Room for at least `min` more bytes; compacts or grows the storage.
    std::span<char> Prepare(std::size_t min);
    void Commit(std::size_t n) { end_ += n; }
    std::string_view Data() const { return {buf_.data() + begin_, end_ - begin_}; }
    void Consume(std::size_t n);
    // Appends bytes, for tests and for replaying.
    void Append(std::string_view bytes);

private:
    std::string buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Largest request or reply head the readers accept before they call the stream broken.
inline constexpr std::size_t MaxHead = 64 * 1024;

// Removes the head (up to and including the empty line) from `in`. Empty while incomplete.
std::optional<std::string_view> TakeHead(ByteBuffer& in);

// Value of the first header named `name` (letter case ignored), blanks trimmed.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name);

// Sec-WebSocket-Accept for a client key (RFC 6455, section 4.2.2).
std::string AcceptKey(std::string_view key);
// Base64 of 16 bytes drawn from `seed`: a Sec-WebSocket-Key.
std::string MakeKey(std::uint64_t seed);

std::string FormatUpgradeRequest(std::string_view target, std::string_view host,
                                 std::string_view key);
// True for a 101 answer whose Sec-WebSocket-Accept matches `expectedAccept`.
bool IsUpgradeReply(std::string_view head, std::string_view expectedAccept);

enum class Opcode : std::uint8_t {
    Continuation = 0,
    Text = 1,
    Binary = 2,
    Close = 8,
    Ping = 9,
    Pong = 10,
};

// Appends one final client frame, masked with `mask`.
void AppendClientFrame(std::string& out, Opcode opcode, std::string_view payload,
                       std::uint32_t mask);

struct WsEvent {
    enum class Kind { NeedMore, Message, Ping, Pong, Close, Error };
    Kind kind = Kind::NeedMore;
    Opcode opcode = Opcode::Text;  // Text or Binary for a Message
    std::string_view data;         // payload; the reason for an Error
};

// Turns the server's frames into whole messages and control frames, joining fragments.
// Server frames must be unmasked and use no reserved bits; anything else is an Error.
class MessageReader {
public:
    // The next event in `in`; the view lives until the next call or the next Prepare.
    WsEvent Next(ByteBuffer& in);

private:
    std::string partial_;
    Opcode partialOpcode_ = Opcode::Text;
    bool inMessage_ = false;
};

// `headers`: further header lines, each ending in CRLF.
std::string FormatRequest(std::string_view method, std::string_view target, std::string_view host,
                          std::string_view body, std::string_view headers = {});

enum class ParseStatus { NeedMore, Continue, Done, Error };

struct HttpResponse {
    int status = 0;
    std::string_view body;
};

// One answer delimited by Content-Length (or one that has no body by its status).
// On Done the answer is consumed from `in`.
ParseStatus NextResponse(ByteBuffer& in, HttpResponse& out);

struct HttpRequest {
    std::string_view method;
    std::string_view target;
    std::string_view body;
};

// Requests of the hook server: Content-Length bodies only. Answers Continue once for a
// request that asks for "100-continue" and whose body has not arrived yet.
class RequestReader {
public:
    ParseStatus Next(ByteBuffer& in, HttpRequest& out);

private:
    bool continueSent_ = false;
};

// The text of member `key` in a flat JSON object (no escapes expected: tokens are hex).
std::optional<std::string> JsonString(std::string_view json, std::string_view key);
std::optional<std::int64_t> JsonInt(std::string_view json, std::string_view key);

// The sum of the samples of metric `name` in a Prometheus text exposition whose labels include
// `label` (such as `outcome="dropped"`, whatever other labels the sample has; empty: every
// sample of the metric). Empty when no such sample has an integer value.
std::optional<std::int64_t> MetricSum(std::string_view exposition, std::string_view name,
                                      std::string_view label = {});

}  // namespace loadgen
