/*
 * Holds the properties that parsing and conversion must keep for any input, and aborts through
 * FUZZ_CHECK when one fails. RunConfig parses and loads the table into Settings, and Coerce walks
 * each value down through lists and tables.
 */
#pragma once

// The body every config_<format> target shares: parse the whole input as one file, then give
// every value to the settings readers' conversions, as start-up does with the keys it knows.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "config/value.h"
#include "setup/settings.h"

namespace fuzz {

// All three conversions run before the type is looked at, so each also meets values it was not
// meant for and must still return.
inline void Coerce(const config::Value& value) {
    std::int64_t asInt = setup::ToInt(value);
    bool asBool = setup::ToBool(value);
    std::vector<std::string> asStrings = setup::ToStrings(value);
    if (const auto* i = value.Get<config::Integer>()) {
        FUZZ_CHECK(asInt == i->value);
    }
    if (const auto* b = value.Get<bool>()) {
        // true must read as 1 and false as 0.
        FUZZ_CHECK(asBool == *b && asInt == (*b ? 1 : 0));
    }
    if (value.IsNull()) {
        FUZZ_CHECK(asInt == 0 && !asBool && asStrings.empty());
    }
    if (const auto* list = value.Get<config::List>()) {
        // One string per item, so nothing is dropped, even a nested list or table.
        FUZZ_CHECK(asStrings.size() == list->size());
        for (const config::Value& item : *list) {
            Coerce(item);
        }
    }
    if (const auto* table = value.Get<config::Table>()) {
        for (const config::Entry& entry : *table) {
            Coerce(entry.value);
        }
    }
}

inline int RunConfig(config::Result<config::Table> (*parse)(std::string_view),
                     const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    config::Result<config::Table> table = parse(text);
    if (!table) {
        // Rejected input is a normal outcome, but it must come with a message.
        FUZZ_CHECK(!table.error().message.empty());
        return 0;
    }
    setup::Settings settings;
    settings.SetFileLayer(*table);
    for (const config::Entry& entry : *table) {
        Coerce(entry.value);
        // Looks the key up again through the settings layer, whose result may differ from the
        // entry, for instance when a key is repeated.
        if (const config::Value* found = settings.Find(entry.key)) {
            Coerce(*found);
        }
    }
    return 0;
}

}  // namespace fuzz
