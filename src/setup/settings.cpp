/*
 * Stores configuration values in two layers and converts them to the type a caller asks for. Each
 * getter goes through Find, which tries the file layer and then the defaults, and hands the value
 * found to the matching conversion. Both maps hold lower-cased keys, so every write and lookup
 * must fold its key the same way. Nothing here reports an error: a missing key or an unusable
 * value reads as 0, false or empty, and range or word checks are left to the caller.
 */
#include "setup/settings.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "config/text.h"
#include "text/ascii.h"

namespace setup {

// The sign is taken off first, then the prefix picks the base: "-0x10" becomes the digits "10" in
// base 16 with negative set, so -16. A lone "0" stays decimal because both prefixes need a second
// character.
std::optional<std::int64_t> ParseIntText(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) {
        text.remove_prefix(1);
    }
    int base = 10;
    std::string_view allowed = "0123456789";
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        allowed = "0123456789abcdefABCDEF";
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        allowed = "01234567";
        text.remove_prefix(1);
    }
    // Only digits may remain once sign and prefix are gone, so "0x" (nothing left), "08" (8 is not
    // octal) and "+-5" (a second sign) all give nothing.
    if (text.empty() || text.find_first_not_of(allowed) != std::string_view::npos) {
        return std::nullopt;
    }
    // The sign goes along with the digits because the magnitude of the smallest 64-bit integer
    // does not fit a positive std::int64_t.
    return config::ParseInteger(text, base, negative);
}

namespace {

// The shortest decimal text that reads back as VALUE, without an exponent: the shortest
// digits, then zeros as the exponent needs (1e21 gives 1 and 21 zeros).
std::string floatText(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // The shortest scientific form of a double takes at most 24 characters, so the conversion
    // cannot run out of room and ec needs no test.
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    std::size_t pos = 0;
    if (text[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (const char c : text.substr(pos, e - pos)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    // std::from_chars accepts a minus but not a plus, so a plus is stepped over: "e+21" is read as
    // 21 and "e-07" as -7.
    const std::string_view exponentText = text.substr(e + (text[e + 1] == '+' ? 2 : 1));
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
    // The value is 0.DIGITS times ten to the power POINT.
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    // 0.05 is "5e-02", so point is -1 and one zero goes before the 5. 1500 is "1.5e+03", so point
    // is 4 and two zeros follow "15". 12.5 is "1.25e+01", so point is 2 and falls inside "125".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
        out += digits + std::string(static_cast<std::size_t>(point - count), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// A number or boolean as one text; nothing for the other kinds.
std::optional<std::string> scalarText(const config::Value& value) {
    if (const auto* i = value.Get<config::Integer>()) {
        return std::to_string(i->value);
    }
    if (const auto* d = value.Get<double>()) {
        return floatText(*d);
    }
    if (const auto* b = value.Get<bool>()) {
        return *b ? "true" : "false";
    }
    return std::nullopt;
}

// Splits at runs of white space; start is npos while between words, so blanks in a row make no
// empty entries. Bytes that do not decode count as part of a word.
std::vector<std::string> fields(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        const config::Rune r = config::DecodeRune(text, pos);
        const bool space = r.valid && config::IsSpace(r.value);
        if (space && start != std::string_view::npos) {
            out.emplace_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += r.size;
    }
    // A word that reaches the end of the text has no space after it to close it.
    if (start != std::string_view::npos) {
        out.emplace_back(text.substr(start));
    }
    return out;
}

}  // namespace

std::int64_t ToInt(const config::Value& value) {
    if (const auto* i = value.Get<config::Integer>()) {
        return i->value;
    }
    if (const auto* d = value.Get<double>()) {
        // Cut toward zero; NaN and values outside the 64-bit range give 0.
        if (!(*d >= -9223372036854775808.0 && *d < 9223372036854775808.0)) {
            return 0;
        }
        // The range test must come first, since casting a double that does not fit is undefined
        // behaviour.
        return static_cast<std::int64_t>(*d);
    }
    if (const auto* b = value.Get<bool>()) {
        return *b ? 1 : 0;
    }
    if (const auto* s = value.Get<std::string>()) {
        return ParseIntText(*s).value_or(0);
    }
    return 0;
}

bool ToBool(const config::Value& value) {
    if (const auto* b = value.Get<bool>()) {
        return *b;
    }
    if (const auto* i = value.Get<config::Integer>()) {
        // A nonzero integer counts as true except when it came from TOML, where it reads as false.
        return i->from != config::Format::Toml && i->value != 0;
    }
    if (const auto* s = value.Get<std::string>()) {
        // Only these spellings are true; "yes", "on" or "tRUE" read as false.
        return *s == "1" || *s == "t" || *s == "T" || *s == "TRUE" || *s == "true" || *s == "True";
    }
    return false;
}

std::vector<std::string> ToStrings(const config::Value& value) {
    if (auto text = scalarText(value)) {
        return {std::move(*text)};
    }
    if (const auto* s = value.Get<std::string>()) {
        // A single text is split at white space, while the items of a list below are kept whole:
        // "a b" gives two entries, but a list holding "a b" gives one.
        return fields(*s);
    }
    std::vector<std::string> out;
    if (const auto* list = value.Get<config::List>()) {
        for (const config::Value& item : *list) {
            if (const auto* s = item.Get<std::string>()) {
                out.push_back(*s);
            } else {
                // A null or nested item becomes an empty text instead of being dropped, so the
                // result is as long as the list.
                out.push_back(scalarText(item).value_or(std::string()));
            }
        }
    }
    return out;
}

std::string ToText(const config::Value& value) {
    if (const auto* s = value.Get<std::string>()) {
        return *s;
    }
    return scalarText(value).value_or(std::string());
}

void Settings::SetFileLayer(const config::Table& table) {
    // Keys of an earlier table must not survive beside those of the new one.
    file_.clear();
    for (const config::Entry& entry : table) {
        file_.insert_or_assign(text::ToLower(entry.key), entry.value);
    }
}

void Settings::SetDefault(std::string_view key, config::Value value) {
    defaults_.insert_or_assign(text::ToLower(std::string(key)), std::move(value));
}

const config::Value* Settings::Find(std::string_view key) const {
    const std::string lower = text::ToLower(std::string(key));
    // A key that the file gives as null falls through to its default, as if it were absent. The
    // pointer returned leads into the map, so it must not be used after that entry is replaced or
    // its layer is cleared.
    if (const auto it = file_.find(lower); it != file_.end() && !it->second.IsNull()) {
        return &it->second;
    }
    if (const auto it = defaults_.find(lower); it != defaults_.end()) {
        return &it->second;
    }
    return nullptr;
}

std::int64_t Settings::GetInt(std::string_view key) const {
    const config::Value* value = Find(key);
    return value != nullptr ? ToInt(*value) : 0;
}

bool Settings::GetBool(std::string_view key) const {
    const config::Value* value = Find(key);
    return value != nullptr && ToBool(*value);
}

std::vector<std::string> Settings::GetStrings(std::string_view key) const {
    const config::Value* value = Find(key);
    return value != nullptr ? ToStrings(*value) : std::vector<std::string>{};
}

std::string Settings::GetText(std::string_view key) const {
    const config::Value* value = Find(key);
    return value != nullptr ? ToText(*value) : std::string();
}

}  // namespace setup
