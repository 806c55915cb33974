#include "ctl/checkConfig.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "config/text.h"
#include "setup/settings.h"
#include "setup/settingsTable.h"
#include "setup/setup.h"
#include "text/ascii.h"

namespace ctl {

namespace {

// The ports a listener can bind; a port setting outside them is reported even where start-up
// takes it.
constexpr std::int64_t lowestPort = 0;
constexpr std::int64_t highestPort = 65535;

// The value as a finding shows it: a text quoted, a number or boolean as the readers' text, a
// list or table by its kind; a secret not at all.
std::string shown(std::string_view key, const config::Value& value) {
    // Tested before the kinds below, so this function never returns the text, number or boolean of
    // such a key.
    if (IsSecretKey(key)) {
        return "the value";
    }
    if (const auto* s = value.Get<std::string>()) {
        return "the text " + config::Quote(*s);
    }
    if (value.Get<config::List>() != nullptr) {
        return "a list";
    }
    if (value.Get<config::Table>() != nullptr) {
        return "a nested table";
    }
    return setup::ToText(value);
}

// Whether d fits a 64-bit integer. The upper limit is 2^63 itself and is excluded, because the
// largest integer, 2^63 - 1, has no double of its own and would round up to it. NaN fails both
// comparisons and so counts as outside.
bool inRange(double d) {
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// No finding means the value is a whole number as written: 3, 3.0 and a text that ParseIntText
// takes pass, while 3.5 and true are reported together with what ToInt makes of them.
std::optional<std::string> checkInt(std::string_view key, const config::Value& value) {
    const std::string read = "; read as " + std::to_string(setup::ToInt(value));
    if (value.Get<config::Integer>() != nullptr) {
        return std::nullopt;
    }
    if (const auto* d = value.Get<double>()) {
        // Must come before the truncation test: infinity and 1e300 equal their own truncation and
        // would otherwise pass as whole numbers.
        if (!inRange(*d)) {
            return shown(key, value) + " is out of range" + read;
        }
        if (std::trunc(*d) == *d) {
            return std::nullopt;
        }
        return shown(key, value) + " is not a whole number" + read;
    }
    if (value.Get<bool>() != nullptr) {
        return shown(key, value) + " is a boolean, not a whole number" + read;
    }
    if (const auto* s = value.Get<std::string>()) {
        if (setup::ParseIntText(*s)) {
            // A leading 0 makes the digits octal ("010" is 8).
            const std::string_view digits =
                std::string_view(*s).substr(s->starts_with('+') || s->starts_with('-') ? 1 : 0);
            // The sign is already cut off, so "-010" is reported like "010". A lone "0" and
            // hexadecimal such as "0x1F" are left alone.
            if (digits.size() > 1 && digits[0] == '0' && digits[1] != 'x' && digits[1] != 'X') {
                return shown(key, value) + " is octal" + read;
            }
            return std::nullopt;
        }
    }
    // Reached by texts that do not parse and by lists and tables.
    return shown(key, value) + " is not a whole number" + read;
}

std::optional<std::string> checkBool(std::string_view key, const config::Value& value) {
    const std::string read = setup::ToBool(value) ? "; read as true" : "; read as false";
    if (value.Get<bool>() != nullptr) {
        return std::nullopt;
    }
    if (const auto* i = value.Get<config::Integer>()) {
        // A TOML integer is false whatever it is.
        if (i->from != config::Format::Toml || i->value == 0) {
            return std::nullopt;
        }
        return shown(key, value) + " is a TOML integer, not a boolean" + read;
    }
    if (const auto* d = value.Get<double>()) {
        // 0.0 passes like the integer 0; any other real number is reported.
        if (*d == 0) {
            return std::nullopt;
        }
        return shown(key, value) + " is a number, not a boolean" + read;
    }
    if (const auto* s = value.Get<std::string>()) {
        static constexpr std::array<std::string_view, 12> words{
            "1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"};
        // The match is exact, so "yes", "tRUE" or "true" with a blank around it falls through to
        // the finding at the end.
        for (std::string_view word : words) {
            if (*s == word) {
                return std::nullopt;
            }
        }
    }
    return shown(key, value) + " is not a boolean" + read;
}

std::optional<std::string> checkStrings(std::string_view key, const config::Value& value) {
    if (value.Get<config::Table>() != nullptr) {
        return shown(key, value) + " is not a list of texts; read as an empty list";
    }
    const auto* list = value.Get<config::List>();
    // A single value, such as one text in place of a list, gives no finding here.
    if (list == nullptr) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const config::Value& item = (*list)[i];
        // Numbers and booleans are accepted as elements. The search ends at the first bad element,
        // counted from 1, so a list yields one finding at most.
        if (item.IsNull() || item.Get<config::List>() != nullptr ||
            item.Get<config::Table>() != nullptr) {
            return "element " + std::to_string(i + 1) + " of the list is not a text, number or " +
                   "boolean; read as an empty text";
        }
    }
    return std::nullopt;
}

// Numbers and booleans pass without a finding; only the two nested kinds are reported.
std::optional<std::string> checkText(std::string_view key, const config::Value& value) {
    if (value.Get<config::List>() != nullptr || value.Get<config::Table>() != nullptr) {
        return shown(key, value) + " is not a text; read as an empty text";
    }
    return std::nullopt;
}

// What the reader of ROW's kind makes of VALUE, when that is not what it says.
std::optional<std::string> checkValue(std::string_view key, const config::Value& value,
                                      const setup::SettingRow& row) {
    switch (row.kind) {
        case setup::SettingKind::Integer: {
            if (auto finding = checkInt(key, value)) {
                return finding;
            }
            const std::int64_t n = setup::ToInt(value);
            if (row.listenerPort && (n < lowestPort || n > highestPort)) {
                return std::to_string(n) + " is outside " + std::to_string(lowestPort) + " to " +
                       std::to_string(highestPort) + "; the listener would not open";
            }
            return std::nullopt;
        }
        case setup::SettingKind::Boolean:
            return checkBool(key, value);
        case setup::SettingKind::Texts:
            return checkStrings(key, value);
        case setup::SettingKind::Text:
        case setup::SettingKind::Choice:
        case setup::SettingKind::SecretFile:
        case setup::SettingKind::IpAddress:
            return checkText(key, value);
    }
    return std::nullopt;
}

// The key a Stop of start-up names: its message begins with it, then a blank or a colon.
std::string stopKey(const setup::Stop& stop) {
    const std::string word = stop.message.substr(0, stop.message.find_first_of(" :"));
    return setup::FindSetting(word) != nullptr ? word : std::string("(start-up)");
}

}  // namespace

// Looks for the words anywhere in the key, whatever its case, so "apiKey" is a secret and so is
// "monkey". A new setting with one of these words in its name has its value withheld from
// findings.
bool IsSecretKey(std::string_view key) {
    const std::string lower = text::ToLower(std::string(key));
    static constexpr std::array<std::string_view, 6> words{"key",   "secret",     "password",
                                                           "token", "credential", "passwd"};
    for (std::string_view word : words) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<Finding> CheckTable(const config::Table& table) {
    setup::Settings store;
    store.SetFileLayer(table);
    setup::RegisterSettingDefaults(store);

    std::vector<Finding> findings;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const config::Entry& entry = table[i];
        const std::string lower = text::ToLower(entry.key);
        std::optional<std::string> later;
        for (std::size_t j = i + 1; j < table.size() && !later; ++j) {
            if (text::ToLower(table[j].key) == lower) {
                later = table[j].key;
            }
        }
        if (later) {
            findings.push_back({entry.key, "given again further down (as " + *later +
                                               "), which is the one read; this one is ignored"});
            continue;
        }
        const setup::SettingRow* known = setup::FindSetting(entry.key);
        if (known == nullptr) {
            findings.push_back({entry.key, entry.value.Get<config::Table>() != nullptr
                                               ? "a nested table; ignored"
                                               : "not a setting the server reads; ignored"});
            continue;
        }
        if (entry.value.IsNull()) {
            continue;  // the default applies, as documented
        }
        if (auto text = checkValue(entry.key, entry.value, *known)) {
            findings.push_back({entry.key, std::move(*text)});
        }
    }
    if (auto settings = setup::ReadSettings(store); !settings) {
        std::string message = settings.error().message;
        if (message.ends_with('\n')) {
            message.pop_back();
        }
        std::string key = stopKey(settings.error());
        if (IsSecretKey(key)) {
            // The message may name the value.
            message = "its value (not shown: the key names a secret)";
        }
        findings.push_back({std::move(key), message + "; the server would not start"});
    }
    return findings;
}

// An error from LoadConfig is handed on unchanged. Findings, even many, count as success here, so
// a caller must look at the list as well.
setup::Outcome<std::vector<Finding>> CheckFile(std::string_view path) {
    auto table = setup::LoadConfig(path);
    if (!table) {
        return table.error();
    }
    return CheckTable(*table);
}

}  // namespace ctl
