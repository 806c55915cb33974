#pragma once

// Query strings: form decoding and the lookup of one name.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Form decoding of a raw query: pairs split at "&" and ";", name and value split at the first
// "=", "+" read as a blank, percent escapes decoded; a pair with a malformed escape is dropped.
QueryPairs ParseQuery(std::string_view rawQuery);

// The first value given for name; nullopt when the name is absent.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace http
