#pragma once

// A shallow JSON reader: the first value of a text and, for an object, its members.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// One JSON value, described shallowly: arrays and objects only by their kind.
struct Value {
    Kind Type = Kind::Null;
    bool Bool = false;
    // String: the unescaped text, raw bytes that are not UTF-8 kept as they were.
    // Number: the number as written.
    std::string Text;
    // Number: its value when written without fraction or exponent and within int64.
    std::optional<std::int64_t> Int;
};

struct Member {
    std::string Name;  // unescaped
    Value Val;
};

struct Document {
    Value Top;
    // Top.Type == Kind::Object: every member in order, duplicates included.
    std::vector<Member> Members;
};

// Nesting deeper than this is refused as a syntax error (the parser recurses per level).
inline constexpr std::size_t MaxDepth = 1000;

// Reads the first JSON value of `text`; whatever follows it is not examined. Nothing when the
// text is empty, only white space, cut short or not JSON (a lone UTF-16 surrogate escape and
// nesting beyond MaxDepth included).
[[nodiscard]] std::optional<Document> ReadFirstValue(std::string_view text);

}  // namespace json
