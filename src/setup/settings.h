#pragma once

// The settings store: the file layer over the defaults, and the readers' conversions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace setup {

// The readers' conversions of one value. None fails: what cannot be converted gives 0, false,
// an empty list or an empty text.
std::int64_t ToInt(const config::Value& value);
bool ToBool(const config::Value& value);
std::vector<std::string> ToStrings(const config::Value& value);
// A text as it is; a number or boolean as its one text of ToStrings; anything else empty.
std::string ToText(const config::Value& value);

// A text as the integer reader reads it: [+-]? then 0x/0X and hexadecimal digits, 0 and octal
// digits, or decimal digits; nothing for any other text or a value out of range.
std::optional<std::int64_t> ParseIntText(std::string_view text);

// The settings store: the file layer over the default layer, keys matched without regard to
// case. Start-up fills it and reads each setting from it once, on one thread (setup/startup.h).
class Settings {
public:
    // Replaces the file layer with TABLE's top-level keys, lower-cased; of keys that are equal
    // after that, the last one counts.
    void SetFileLayer(const config::Table& table);
    // The defaults come from the table of settings (setup/settingsTable.h).
    void SetDefault(std::string_view key, config::Value value);

    // The file layer's value unless it is missing or null, else the default, else nullptr.
    const config::Value* Find(std::string_view key) const;

    std::int64_t GetInt(std::string_view key) const;
    bool GetBool(std::string_view key) const;
    std::vector<std::string> GetStrings(std::string_view key) const;
    std::string GetText(std::string_view key) const;

    // Every key with a default, lower-cased, and its default.

private:
    std::map<std::string, config::Value, std::less<>> file_;
    std::map<std::string, config::Value, std::less<>> defaults_;
};

}  // namespace setup
