#pragma once

// The table of settings: one row for each key the server reads. The defaults of the settings
// store, the reading of the store into ServerSettings with the checks that stop start-up, and
// the kinds and bounds switchboardctl check-config holds a file to all come from it.
//
// A new setting is a row here (placed where its check should run among the others) and a field
// of ServerSettings; the part that uses it takes that field from start-up. The README's table of
// settings and its list of start-up checks are compared with this table by the unit tests.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "config/value.h"
#include "setup/commandLine.h"
#include "setup/serverSettings.h"
#include "setup/settings.h"

namespace setup {

// How a setting's value is read from the store, and the kind check-config expects of it.
enum class SettingKind {
    Integer,     // GetInt
    Boolean,     // GetBool
    Texts,       // GetStrings
    Text,        // GetText
    Choice,      // GetText, one of the row's words exactly; empty reads as the first word
    SecretFile,  // GetText names a secret file (ReadSecretFile); the field holds the secret
    IpAddress,   // GetStrings, which must give one IP literal
};

// The whole numbers an Integer setting may take; any other value stops start-up.
struct SettingRange {
    std::int64_t low = 0;
    std::int64_t high = std::numeric_limits<std::int64_t>::max();  // the largest: no bound
    bool seconds = false;  // the message says "a whole number of seconds"
    // The message names only the bound that was crossed ("of at least LOW", "of at most HIGH")
    // rather than both ("from LOW to HIGH").
    bool boundsApart = false;
};

// Where a row's value goes in ServerSettings. A Choice sets its field from the index of the word
// through a function, since each choice has an enum of its own.
using SettingField =
    std::variant<std::int64_t ServerSettings::*, bool ServerSettings::*,
                 std::vector<std::string> ServerSettings::*, std::string ServerSettings::*,
                 void (*)(ServerSettings&, std::size_t)>;

// A failed check: the message (without its line feed) that stops start-up with status 2.
using SettingCheck = std::optional<std::string> (*)(const Settings& store,
                                                    ServerSettings& settings);

// One setting. Made with the functions below, which keep the kind and the field's type together.
struct SettingRow {
    std::string_view key;  // as documented; the store matches it without regard to case
    SettingKind kind = SettingKind::Text;
    config::Value fallback;  // the default
    SettingField field;
    std::optional<SettingRange> range;
    std::vector<std::string_view> words;  // a Choice's words, in the order of its enum
    // A port that start-up takes whatever it is, while the listener refuses one outside 0 to
    // 65535: check-config reports such a value.
    bool listenerPort = false;
    // Read only when this holds of the settings read before it (rows above); otherwise the
    // field keeps its initial value and nothing is checked.
    bool (*applies)(const ServerSettings& settings) = nullptr;
    // Runs after the row's own read and checks.
    SettingCheck check = nullptr;
    // Gives the field a value made from other settings when the file left it empty.
    void (*fill)(ServerSettings& settings) = nullptr;

    // Whether reading the row can stop start-up.
    bool Checked() const;

    SettingRow&& Range(SettingRange r) && {
        range = r;
        return std::move(*this);
    }
    SettingRow&& ListenerPort() && {
        listenerPort = true;
        return std::move(*this);
    }
    SettingRow&& OnlyWhen(bool (*condition)(const ServerSettings&)) && {
        applies = condition;
        return std::move(*this);
    }
    SettingRow&& Check(SettingCheck extra) && {
        check = extra;
        return std::move(*this);
    }
    SettingRow&& Fill(void (*derive)(ServerSettings&)) && {
        fill = derive;
        return std::move(*this);
    }
};

SettingRow IntegerSetting(std::string_view key, std::int64_t fallback,
                          std::int64_t ServerSettings::*field);
SettingRow BooleanSetting(std::string_view key, bool fallback, bool ServerSettings::*field);
SettingRow TextsSetting(std::string_view key, std::vector<std::string> fallback,
                        std::vector<std::string> ServerSettings::*field);
SettingRow TextSetting(std::string_view key, std::string fallback,
                       std::string ServerSettings::*field);
SettingRow SecretFileSetting(std::string_view key, std::string ServerSettings::*field);
SettingRow IpAddressSetting(std::string_view key, std::string fallback,
                            std::string ServerSettings::*field);

// A Choice over the enum field MEMBER: the word at index i gives the enumerator of value i.
template <auto Member>
SettingRow ChoiceSetting(std::string_view key, std::vector<std::string_view> words) {
    SettingRow row;
    row.key = key;
    row.kind = SettingKind::Choice;
    row.fallback = config::Value{std::string(words.front())};
    row.field = +[](ServerSettings& settings, std::size_t index) {
        using Enum = std::remove_reference_t<decltype(settings.*Member)>;
        settings.*Member = static_cast<Enum>(index);
    };
    row.words = std::move(words);
    return row;
}

// Every setting, in the order start-up reads and checks them: of several faults in one file,
// the first row's is the one reported.
std::span<const SettingRow> SettingTable();

// The row of KEY, matched without regard to case; nullptr for a key the server does not read.
const SettingRow* FindSetting(std::string_view key);

// Gives STORE the default of every row.
void RegisterSettingDefaults(Settings& store);

// Reads every row from STORE (its defaults registered) in table order: the value through the
// row's kind into its field, then its range, its words, its secret file or its address, then its
// extra check. The first that fails gives the Stop with status 2 whose message begins with the
// row's key.
[[nodiscard]] Outcome<ServerSettings> ReadSettings(const Settings& store);

}  // namespace setup
