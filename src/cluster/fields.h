#pragma once

// A list of byte strings, each present or absent, as one byte string: the form of the channel
// records and of the messages nodes send each other. Any bytes may occur in a field.
//   absent field:  "-"
//   present field: decimal length, ":", the bytes

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cluster {

using Field = std::optional<std::string_view>;

std::string EncodeFields(const std::vector<Field>& fields);
// The fields of `text`, or nothing when it is not in EncodeFields' form. The views point into
// `text`.
std::optional<std::vector<Field>> DecodeFields(std::string_view text);

}  // namespace cluster
