/*
 * Text is quoted by copying unbroken runs of bytes and stopping only at one that needs an escape.
 * A 256-entry table settles most ASCII at once, and the UTF-8 check decides whether a higher byte
 * starts a sequence to keep. The writer's calls append to one string and share a single flag that
 * tells whether the next item needs a comma. Nesting is not recorded, so the order of calls alone
 * decides whether the result is valid JSON.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cstddef>

namespace json {

namespace {

// Bytes that go out unchanged without a look at what follows: printable ASCII but " \ < > &.
constexpr std::array<bool, 256> plainByte = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0x20; c < 0x80; ++c) {
        // The range includes 0x7F, which JSON lets stand unescaped.
        t[c] = true;
    }
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
}();

// Length of the well-formed UTF-8 sequence starting at s[i] (lead byte >= 0x80), or 0 when the
// lead byte does not start one: no overlong forms, no encoded surrogates, nothing above U+10FFFF,
// no truncation.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
    const unsigned char b0 = at(0);
    const std::size_t left = s.size() - i;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        return left >= 2 && cont(1) ? 2 : 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) {
            return 0;
        }
        // Only the second byte has a special range. ED A0 80 would be the surrogate U+D800, and it
        // fails because A0 is above 9F.
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) {
            return 0;
        }
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

constexpr char hexDigits[] = "0123456789abcdef";

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
    // Room for the text without escapes; each escape may still make the string grow.
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t runStart = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (;;) {
        while (i < n && plainByte[bytes[i]]) {
            ++i;
        }
        if (i == n) {
            break;
        }
        const unsigned char c = bytes[i];
        std::size_t width = 1;
        if (c >= 0x80) {
            width = utf8SequenceLength(text, i);
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
            const bool lineSeparator =
                width == 3 && c == 0xE2 && bytes[i + 1] == 0x80 && (bytes[i + 2] & 0xFE) == 0xA8;
            // A valid sequence joins the current run: runStart stays put, so its bytes are copied
            // later with their neighbours.
            if (width != 0 && !lineSeparator) {
                i += width;
                continue;
            }
            if (width == 0) {
                width = 1;
            }
        }
        out.append(text.data() + runStart, i - runStart);
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case 0xE2:
                if (width == 3) {
                    out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
                    break;
                }
                [[fallthrough]];
            default:
                if (c >= 0x80) {
                    out.append("\\ufffd");
                } else {
                    // Control characters, <, > and &.
                    const char esc[6] = {
                        '\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
                    out.append(esc, sizeof esc);
                }
        }
        i += width;
        runStart = i;
    }
    out.append(text.data() + runStart, n - runStart);
    out.push_back('"');
}

// Writes the comma owed by the previous item, then notes that the next one owes its own.
void Writer::beforeValue() {
    if (needComma_) {
        out_.push_back(',');
    }
    needComma_ = true;
}

void Writer::open(char bracket) {
    beforeValue();
    out_.push_back(bracket);
    needComma_ = false;
}

// No comma comes before the bracket, and the closed container counts as a finished item of its
// parent.
void Writer::close(char bracket) {
    out_.push_back(bracket);
    needComma_ = true;
}

void Writer::BeginObject() {
    open('{');
}
void Writer::EndObject() {
    close('}');
}
void Writer::BeginArray() {
    open('[');
}
void Writer::EndArray() {
    close(']');
}

void Writer::Key(std::string_view name) {
    beforeValue();
    AppendQuoted(out_, name);
    out_.push_back(':');
    // The value after the colon must not get a comma; that value sets the flag again for the next
    // key.
    needComma_ = false;
}

void Writer::String(std::string_view text) {
    beforeValue();
    AppendQuoted(out_, text);
}

void Writer::Int(std::int64_t value) {
    beforeValue();
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

void Writer::Bool(bool value) {
    beforeValue();
    out_.append(value ? "true" : "false");
}

void Writer::Null() {
    beforeValue();
    out_.append("null");
}

}  // namespace json
