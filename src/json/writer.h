#pragma once

// A compact JSON writer and the string quoting it uses.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace json {

// Appends `text` to `out` as a JSON string literal, quotes included. Bytes that are not part of
// valid UTF-8 are written as \ufffd, one per byte; <, >, &, U+2028 and U+2029 are escaped so the
// text is safe inside HTML and JavaScript.
void AppendQuoted(std::string& out, std::string_view text);

// Compact JSON into one growing string. The writer places the commas and colons; the caller
// keeps the nesting right (every Begin has its End, every object value follows a Key).
class Writer {
public:
    Writer() = default;
    explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view name);
    void String(std::string_view text);
    void Int(std::int64_t value);
    void Bool(bool value);
    void Null();

    const std::string& Text() const& { return out_; }
    std::string Take() && { return std::move(out_); }

private:
    void beforeValue();
    void open(char bracket);
    void close(char bracket);

    std::string out_;
    bool needComma_ = false;
};

}  // namespace json
