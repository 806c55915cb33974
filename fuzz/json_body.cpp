// Raw bytes as a request body: the first-value reader and the channel-body reader on them, the
// writer's quoting of them (checked by an independent strict parser), and a round trip of what
// was read through the writer and back through the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "check.h"
#include "json/reader.h"
#include "json/writer.h"
#include "models/channelBody.h"
#include "utf8Reference.h"

namespace {

// A strict parser's reading of `text` as one JSON string.
std::string strictString(std::string_view text) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(text, ec);
    FUZZ_CHECK(!ec && v.is_string());
    return std::string(v.as_string());
}

void checkQuoted(std::string_view input) {
    std::string out;
    json::AppendQuoted(out, input);
    FUZZ_CHECK(strictString(out) == fuzz::Replaced(input));
    // Safe inside HTML and JavaScript, and plain ASCII controls never appear raw.
    for (char c : out) {
        FUZZ_CHECK(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20);
    }
    FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos &&
               out.find("\xE2\x80\xA9") == std::string::npos);
}

// Writes a shallow value back; numbers without an exact integer become null.
void writeValue(json::Writer& w, const json::Value& v) {
    switch (v.Type) {
        case json::Kind::Null:
            w.Null();
            break;
        case json::Kind::Bool:
            w.Bool(v.Bool);
            break;
        case json::Kind::Number:
            if (v.Int) {
                w.Int(*v.Int);
            } else {
                w.Null();
            }
            break;
        case json::Kind::String:
            w.String(v.Text);
            break;
        case json::Kind::Array:
            w.BeginArray();
            w.EndArray();
            break;
        case json::Kind::Object:
            w.BeginObject();
            w.EndObject();
            break;
    }
}

void checkSameValue(const json::Value& read, const json::Value& original) {
    if (original.Type == json::Kind::Number && !original.Int) {
        FUZZ_CHECK(read.Type == json::Kind::Null);
        return;
    }
    FUZZ_CHECK(read.Type == original.Type);
    switch (original.Type) {
        case json::Kind::Bool:
            FUZZ_CHECK(read.Bool == original.Bool);
            break;
        case json::Kind::Number:
            FUZZ_CHECK(read.Int == original.Int && read.Text == std::to_string(*original.Int));
            break;
        case json::Kind::String:
            FUZZ_CHECK(read.Text == fuzz::Replaced(original.Text));
            break;
        default:
            break;
    }
}

void checkRoundTrip(const json::Document& doc) {
    json::Writer w;
    if (doc.Top.Type == json::Kind::Object) {
        w.BeginObject();
        for (const json::Member& m : doc.Members) {
            w.Key(m.Name);
            writeValue(w, m.Val);
        }
        w.EndObject();
    } else {
        writeValue(w, doc.Top);
    }
    boost::json::error_code ec;
    boost::json::parse(w.Text(), ec);
    FUZZ_CHECK(!ec);
    std::optional<json::Document> back = json::ReadFirstValue(w.Text());
    FUZZ_CHECK(back.has_value());
    checkSameValue(back->Top, doc.Top);
    FUZZ_CHECK(back->Members.size() == doc.Members.size());
    for (std::size_t i = 0; i < doc.Members.size(); ++i) {
        FUZZ_CHECK(back->Members[i].Name == fuzz::Replaced(doc.Members[i].Name));
        checkSameValue(back->Members[i].Val, doc.Members[i].Val);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    checkQuoted(input);

    std::optional<json::Document> doc = json::ReadFirstValue(input);
    models::ChannelBodyResult body = models::ReadChannelBody(input);
    FUZZ_CHECK((body.Error == models::ReadError::Syntax) == !doc.has_value());
    if (!doc) {
        FUZZ_CHECK(body.Fields == models::ChannelBody{});
        return 0;
    }
    FUZZ_CHECK(doc->Top.Type == json::Kind::Object || doc->Members.empty());
    if (doc->Top.Type != json::Kind::Object) {
        FUZZ_CHECK(body.Fields == models::ChannelBody{});
    }
    checkRoundTrip(*doc);
    return 0;
}
