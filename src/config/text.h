#pragma once

// Text pieces the configuration readers share: UTF-8 runes, quoting, integers, positions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config {

// One code point decoded from UTF-8. An invalid or truncated sequence decodes as
// U+FFFD with size 1 and valid false.
struct Rune {
    char32_t value = 0;
    std::size_t size = 1;
    bool valid = false;
};

Rune DecodeRune(std::string_view text, std::size_t pos);
void AppendRune(std::string& out, char32_t rune);

// White space in the Unicode sense: the ASCII spaces, U+0085, U+00A0 and category Z.
bool IsSpace(char32_t rune);

// The text between double quotes, with a backslash before " and \, and escapes for control
// characters, invalid UTF-8 bytes and code points that do not print.
std::string Quote(std::string_view text);

// The value of DIGITS (non-empty, each a digit of BASE) with the sign given, or nothing when
// it does not fit in a signed 64-bit integer.
std::optional<std::int64_t> ParseInteger(std::string_view digits, int base, bool negative);

// "line L, column C" of byte OFFSET in TEXT, both counted from 1.
std::string PositionText(std::string_view text, std::size_t offset);

}  // namespace config
