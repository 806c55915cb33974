/*
 * Builds and parses WebSocket and HTTP/1.1 bytes in memory. Received bytes go into a ByteBuffer
 * and a reader is called until it wants more; input is consumed only when a whole head, frame or
 * HTTP message is there, so an incomplete one stays in the buffer and is parsed again from its
 * start. Payloads and bodies come back as views into that buffer, except a message joined from
 * fragments, which lives in its MessageReader. MessageReader and RequestReader carry state from
 * call to call, so each byte stream needs its own instance.
 */
#include "wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <random>

#include <openssl/evp.h>

namespace loadgen {
namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view headEnd = "\r\n\r\n";

// Works on the view alone, so the result still points into the caller's bytes. Input of nothing
// but spaces and tabs ends up empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds ASCII letters only, independent of the locale; other bytes must match
               // exactly.
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// Accepts a number only if it fills the whole view: "12x", " 12", "+12" and an empty view give
// nullopt, as does a value too large for Int. With an unsigned Int a leading minus is refused too.
template <typename Int>
std::optional<Int> parseInt(std::string_view s) {
    Int v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return v;
}

std::string base64(const unsigned char* data, std::size_t n) {
    // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes give 4 * 6 = 24, 20
    // bytes give 4 * 7 = 28. EVP_EncodeBlock also writes a closing NUL, which lands on the
    // string's own terminator.
    std::string out(4 * ((n + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(n));
    out.resize(std::size_t(written));
    return out;
}

// Content-Length of a head, or nullopt when it is absent or unusable. `chunked` is set when
// the head announces a transfer coding, which these readers do not decode.
std::optional<std::size_t> contentLength(std::string_view head, bool& chunked) {
    chunked = HeaderValue(head, "Transfer-Encoding").has_value();
    auto value = HeaderValue(head, "Content-Length");
    if (!value) {
        return std::nullopt;
    }
    return parseInt<std::size_t>(*value);
}

// What follows `"key":` in a flat JSON object, blanks skipped.
std::optional<std::string_view> memberValue(std::string_view json, std::string_view key) {
    // Appended in order: `"\"" + std::string(key)` inserts at the front, where g++ 12 at -O3
    // reports a false overlap (-Wrestrict).
    std::string needle;
    needle.reserve(key.size() + 3);
    // The opening quote keeps a key from matching the tail of a longer one: "token" isn't found
    // inside "publisher_token". The colon must follow the closing quote directly; blanks are
    // accepted only after it.
    needle.append(1, '"').append(key).append("\":");
    auto pos = json.find(needle);
    if (pos == std::string_view::npos) {
        return std::nullopt;
    }
    return trim(json.substr(pos + needle.size()));
}

}  // namespace

// Reclaims consumed space before allocating. With 100 bytes of storage, begin_ 80, end_ 90 and min
// 50, the 10 unread bytes move to the front and 90 are free, so nothing grows. Either step can
// move the bytes, which is what ends the life of earlier views.
std::span<char> ByteBuffer::Prepare(std::size_t min) {
    if (buf_.size() - end_ < min) {
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buf_.size() - end_ < min) {
            // Doubling keeps repeated small appends cheap; end_ + min covers an empty buffer and a
            // request larger than the doubled size.
            buf_.resize(std::max(buf_.size() * 2, end_ + min));
        }
    }
    return {buf_.data() + end_, buf_.size() - end_};
}

// Only the indexes move, so views taken before the call still see their bytes. n must not exceed
// the size of Data().
void ByteBuffer::Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) {
        // Once all is read, the whole storage is free again and the next Prepare has nothing to
        // move.
        begin_ = end_ = 0;
    }
}

// The bytes must not be a view into this same buffer, since Prepare may move or reallocate the
// storage before the copy.
void ByteBuffer::Append(std::string_view bytes) {
    auto room = Prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    Commit(bytes.size());
}

std::optional<std::string_view> TakeHead(ByteBuffer& in) {
    auto data = in.Data();
    auto pos = data.find(headEnd);
    if (pos == std::string_view::npos) {
        return std::nullopt;
    }
    auto head = data.substr(0, pos + headEnd.size());
    in.Consume(head.size());
    return head;
}

// Walks line by line and compares the whole name before the colon, so a longer name with the same
// beginning doesn't match. Lines without a colon, such as the empty one that ends a head, are
// passed over.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
    auto lineEnd = head.find(crlf);  // skip the start line
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + crlf.size());
        lineEnd = head.find(crlf);
        auto line = head.substr(0, lineEnd);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), name)) {
            return trim(line.substr(colon + 1));
        }
    }
    return std::nullopt;
}

// The key is used as its base64 text, not decoded first. SHA-1 gives 20 bytes, so the result has
// 28 characters.
std::string AcceptKey(std::string_view key) {
    std::string input(key);
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr);
    return base64(digest.data(), len);
}

// The same seed gives the same key, so a run can be repeated; each byte is the low 8 bits of one
// generator draw.
std::string MakeKey(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::array<unsigned char, 16> raw{};
    for (auto& b : raw) {
        b = static_cast<unsigned char>(rng());
    }
    return base64(raw.data(), raw.size());
}

std::string FormatUpgradeRequest(std::string_view target, std::string_view host,
                                 std::string_view key) {
    std::string out;
    out.reserve(200 + target.size());
    out.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(host);
    out.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ");
    out.append(key).append("\r\nSec-WebSocket-Version: 13\r\n\r\n");
    return out;
}

// The status is checked first, so a refusal doesn't pass even if it carries the right accept
// value.
bool IsUpgradeReply(std::string_view head, std::string_view expectedAccept) {
    if (!head.starts_with("HTTP/1.1 101 ")) {
        return false;
    }
    auto accept = HeaderValue(head, "Sec-WebSocket-Accept");
    return accept && *accept == expectedAccept;
}

void AppendClientFrame(std::string& out, Opcode opcode, std::string_view payload,
                       std::uint32_t mask) {
    std::size_t n = payload.size();
    // 0x80 marks the frame as final, so a payload is never split here.
    out.push_back(char(0x80 | std::uint8_t(opcode)));
    // The second byte holds the mask bit and the length up to 125; 126 and 127 announce a 2 or 8
    // byte length, high byte first. A payload of 300 gives 0xFE 0x01 0x2C.
    if (n < 126) {
        out.push_back(char(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(char(0x80 | 126));
        out.push_back(char(n >> 8));
        out.push_back(char(n & 0xFF));
    } else {
        out.push_back(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            // Widened to 64 bits first, because a shift by 56 is undefined on a 32-bit size_t.
            out.push_back(char((std::uint64_t(n) >> shift) & 0xFF));
        }
    }
    // The key goes out high byte first, and the same byte order is used for the XOR below.
    std::array<char, 4> key{char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
    out.append(key.data(), key.size());
    std::size_t at = out.size();
    out.append(payload);
    // Masks the copy in out, leaving the caller's payload untouched; payload byte i takes key byte
    // i % 4.
    for (std::size_t i = 0; i < n; ++i) {
        out[at + i] = char(out[at + i] ^ key[i % 4]);
    }
}

WsEvent MessageReader::Next(ByteBuffer& in) {
    using Kind = WsEvent::Kind;
    // Each turn handles one frame. The loop goes on only after a fragment that doesn't finish its
    // message; everything else returns.
    for (;;) {
        auto data = in.Data();
        if (data.size() < 2) {
            return {};
        }
        auto b0 = std::uint8_t(data[0]);
        auto b1 = std::uint8_t(data[1]);
        if (b1 & 0x80) {
            return {Kind::Error, Opcode::Text, "masked server frame"};
        }
        if (b0 & 0x70) {
            return {Kind::Error, Opcode::Text, "reserved bits set"};
        }
        bool fin = (b0 & 0x80) != 0;
        auto op = std::uint8_t(b0 & 0x0F);
        std::size_t headerLen = 2;
        std::uint64_t len = b1 & 0x7F;
        if (len == 126 || len == 127) {
            std::size_t extra = len == 126 ? 2 : 8;
            if (data.size() < 2 + extra) {
                return {};
            }
            // The 7-bit value was only a marker, so the length is rebuilt from the extra bytes:
            // 0x01 0x2C becomes 1 * 256 + 44 = 300.
            len = 0;
            for (std::size_t i = 0; i < extra; ++i) {
                len = (len << 8) | std::uint8_t(data[2 + i]);
            }
            headerLen += extra;
            if (len >> 63) {
                return {Kind::Error, Opcode::Text, "frame length out of range"};
            }
        }
        bool control = (op & 0x8) != 0;
        // Control frames may not be fragmented or exceed 125 bytes. Checking before the wait for
        // the payload rejects an oversized one from its header alone.
        if (control && (len > 125 || !fin)) {
            return {Kind::Error, Opcode::Text, "bad control frame"};
        }
        // The header is known to be present, so the subtraction can't wrap; comparing this way
        // also avoids adding to a huge announced length.
        if (data.size() - headerLen < len) {
            return {};
        }
        auto payload = data.substr(headerLen, std::size_t(len));
        // Consumed before the dispatch, so the next call starts at the following frame; payload
        // stays readable because Consume moves no bytes.
        in.Consume(headerLen + std::size_t(len));
        switch (op) {
            // Control frames are returned without touching the partial message, so a ping between
            // two fragments doesn't disturb the joining.
            case std::uint8_t(Opcode::Ping):
                return {Kind::Ping, Opcode::Ping, payload};
            case std::uint8_t(Opcode::Pong):
                return {Kind::Pong, Opcode::Pong, payload};
            case std::uint8_t(Opcode::Close):
                return {Kind::Close, Opcode::Close, payload};
            case std::uint8_t(Opcode::Text):
            case std::uint8_t(Opcode::Binary):
                if (inMessage_) {
                    return {Kind::Error, Opcode::Text, "new message inside a fragmented one"};
                }
                if (fin) {
                    return {Kind::Message, Opcode(op), payload};
                }
                inMessage_ = true;
                partialOpcode_ = Opcode(op);
                // Copied because the buffer may be compacted before the next fragment arrives.
                // assign also drops the text of the previous fragmented message.
                partial_.assign(payload);
                continue;
            case std::uint8_t(Opcode::Continuation):
                if (!inMessage_) {
                    return {Kind::Error, Opcode::Text, "continuation without a message"};
                }
                partial_.append(payload);
                if (!fin) {
                    continue;
                }
                inMessage_ = false;
                // The opcode comes from the first fragment, since continuation frames carry none
                // of their own. partial_ keeps its text so that the returned view has something to
                // point to.
                return {Kind::Message, partialOpcode_, partial_};
            default:
                return {Kind::Error, Opcode::Text, "unknown opcode"};
        }
    }
}

std::string FormatRequest(std::string_view method, std::string_view target, std::string_view host,
                          std::string_view body, std::string_view headers) {
    std::string out;
    out.reserve(96 + target.size() + headers.size() + body.size());
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host);
    // Content-Length is written for an empty body too, as 0, and each entry in headers has to
    // bring its own CRLF or it would run into this line.
    out.append("\r\n")
        .append(headers)
        .append("Content-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n\r\n");
    out.append(body);
    return out;
}

ParseStatus NextResponse(ByteBuffer& in, HttpResponse& out) {
    auto data = in.Data();
    auto pos = data.find(headEnd);
    if (pos == std::string_view::npos) {
        // The limit applies while the end of the head is still missing, so a peer that never sends
        // it can't make the buffer grow without end.
        return data.size() > MaxHead ? ParseStatus::Error : ParseStatus::NeedMore;
    }
    auto head = data.substr(0, pos + headEnd.size());
    // "HTTP/1.1 200 ..."
    if (!head.starts_with("HTTP/1.") || head.size() < 12) {
        return ParseStatus::Error;
    }
    // The status code sits right after the 9 characters of "HTTP/1.1 ".
    auto status = parseInt<int>(head.substr(9, 3));
    if (!status) {
        return ParseStatus::Error;
    }
    bool chunked = false;
    auto length = contentLength(head, chunked);
    // These statuses never carry a body, so a Content-Length on them, as a 304 may have, is
    // ignored; waiting for that many bytes would swallow the next reply.
    bool noBody = *status < 200 || *status == 204 || *status == 304;
    if (chunked || (!length && !noBody)) {
        return ParseStatus::Error;
    }
    std::size_t bodyLen = noBody ? 0 : *length;
    if (data.size() - head.size() < bodyLen) {
        return ParseStatus::NeedMore;
    }
    // out is written only on Done, so a caller's earlier values survive the other results.
    out.status = *status;
    out.body = data.substr(head.size(), bodyLen);
    in.Consume(head.size() + bodyLen);
    return ParseStatus::Done;
}

ParseStatus RequestReader::Next(ByteBuffer& in, HttpRequest& out) {
    auto data = in.Data();
    auto pos = data.find(headEnd);
    if (pos == std::string_view::npos) {
        return data.size() > MaxHead ? ParseStatus::Error : ParseStatus::NeedMore;
    }
    auto head = data.substr(0, pos + headEnd.size());
    auto startLine = head.substr(0, head.find(crlf));
    auto sp1 = startLine.find(' ');
    auto sp2 = startLine.rfind(' ');
    // Needs two different spaces. "GARBAGE" has none, and "GET /" has one that both searches find;
    // both are errors.
    if (sp1 == std::string_view::npos || sp2 == sp1) {
        return ParseStatus::Error;
    }
    bool chunked = false;
    auto length = contentLength(head, chunked);
    // contentLength gives nullopt for an absent and for a malformed value alike. The second lookup
    // tells them apart: absent means no body, malformed is an error.
    if (chunked || (!length && HeaderValue(head, "Content-Length"))) {
        return ParseStatus::Error;
    }
    std::size_t bodyLen = length.value_or(0);
    if (data.size() - head.size() < bodyLen) {
        auto expect = HeaderValue(head, "Expect");
        // Nothing is consumed here, so the next call sees the same head again; continueSent_ keeps
        // it from asking for a second Continue. It is cleared once the request is complete, ready
        // for the next one.
        if (!continueSent_ && expect && equalsNoCase(*expect, "100-continue")) {
            continueSent_ = true;
            return ParseStatus::Continue;
        }
        return ParseStatus::NeedMore;
    }
    continueSent_ = false;
    out.method = startLine.substr(0, sp1);
    out.target = startLine.substr(sp1 + 1, sp2 - sp1 - 1);
    out.body = data.substr(head.size(), bodyLen);
    in.Consume(head.size() + bodyLen);
    return ParseStatus::Done;
}

std::optional<std::string> JsonString(std::string_view json, std::string_view key) {
    auto rest = memberValue(json, key);
    // A value that isn't a string, such as null, doesn't start with a quote and counts as absent.
    if (!rest || rest->empty() || rest->front() != '"') {
        return std::nullopt;
    }
    auto close = rest->find('"', 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(rest->substr(1, close - 1));
}

std::optional<std::int64_t> JsonInt(std::string_view json, std::string_view key) {
    auto rest = memberValue(json, key);
    if (!rest) {
        return std::nullopt;
    }
    // Cuts at the first character that can't belong to an integer, so "10000}" is read as 10000;
    // for null nothing is left and parseInt refuses it.
    return parseInt<std::int64_t>(rest->substr(0, rest->find_first_not_of("-0123456789")));
}

std::optional<std::int64_t> MetricSum(std::string_view exposition, std::string_view name,
                                      std::string_view label) {
    // Stays empty until a sample counts, which keeps "no such sample" apart from a sum of 0.
    std::optional<std::int64_t> sum;
    while (!exposition.empty()) {
        auto eol = exposition.find('\n');
        auto line = exposition.substr(0, eol);
        exposition.remove_prefix(eol == std::string_view::npos ? exposition.size() : eol + 1);
        if (!line.starts_with(name) || line.size() == name.size()) {
            continue;
        }
        auto rest = line.substr(name.size());
        std::string_view labels;
        if (rest.front() == '{') {
            auto close = rest.find('}');
            if (close == std::string_view::npos) {
                continue;
            }
            labels = rest.substr(1, close - 1);
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest.front() != ' ') {
            continue;  // another metric whose name starts with this one
        }
        // The label must start at the beginning of the list or right after a comma. Its closing
        // quote bounds the value, so outcome="dropped" doesn't match outcome="dropped_not".
        if (!label.empty() && labels != label && !labels.starts_with(std::string(label) + ",") &&
            labels.find("," + std::string(label)) == std::string_view::npos) {
            continue;
        }
        // The rest of the line must be one integer; a fraction or a trailing timestamp makes the
        // sample be skipped.
        auto value = parseInt<std::int64_t>(rest.substr(1));
        if (value) {
            sum = sum.value_or(0) + *value;
        }
    }
    return sum;
}

}  // namespace loadgen
