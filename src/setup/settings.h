#pragma once

// The settings store: the file layer over the defaults, and the readers' conversions.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace setup {

// The three readers' conversions of one value. None fails: what cannot be converted gives
// 0, false or an empty list.
std::int64_t ToInt(const config::Value& value);
bool ToBool(const config::Value& value);
std::vector<std::string> ToStrings(const config::Value& value);

// The settings store: the file layer over the default layer, keys matched without regard to
// case. Start-up fills it and reads each setting from it once, on one thread (setup/startup.h).
class Settings {
public:
    // Replaces the file layer with TABLE's top-level keys, lower-cased; of keys that are equal
    // after that, the last one counts.
    void SetFileLayer(const config::Table& table);
    void SetDefault(std::string_view key, config::Value value);
    // The five defaults: port 8844, pingInterval 10, logLevel 3, managementProtect true,
    // allowedHostnames ["127.0.0.1", "localhost"].
    void RegisterDefaults();

    // The file layer's value unless it is missing or null, else the default, else nullptr.
    const config::Value* Find(std::string_view key) const;

    std::int64_t GetInt(std::string_view key) const;
    bool GetBool(std::string_view key) const;
    std::vector<std::string> GetStrings(std::string_view key) const;
    // A text setting as written (a number or truth value as its text); empty when absent.
    std::string GetString(std::string_view key) const;

private:
    std::map<std::string, config::Value, std::less<>> file_;
    std::map<std::string, config::Value, std::less<>> defaults_;
};

}  // namespace setup
