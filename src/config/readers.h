#pragma once

// The readers of the five configuration formats: YAML, JSON, TOML, HCL and properties.

#include <string_view>

#include "config/value.h"

namespace config {

// Each reader turns the whole text of one file into its top-level table, keys as written and
// in file order. A failure carries the parser's description of the fault.

// YAML with the YAML 1.1 forms of plain scalars; a quoted scalar is always text. An empty
// document is a table with no keys.
[[nodiscard]] Result<Table> ParseYaml(std::string_view text);
// JSON; every number is floating point.
[[nodiscard]] Result<Table> ParseJson(std::string_view text);
// TOML; integers are 64-bit, dates and times become their TOML text.
[[nodiscard]] Result<Table> ParseToml(std::string_view text);
// HCL version 1; blocks become nested tables.
[[nodiscard]] Result<Table> ParseHcl(std::string_view text);
// Java properties text in UTF-8; every value is text.
[[nodiscard]] Result<Table> ParseProperties(std::string_view text);

// The value of a plain YAML scalar after YAML 1.1: null, boolean, integer, float or text.
Value ResolveYamlScalar(std::string_view text);

}  // namespace config
