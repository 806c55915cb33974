#pragma once

// The body of a prepare or edit request, read into optional fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace models {

// The fields a prepare or edit body may carry, each absent unless a member set it.
struct ChannelBody {
    std::optional<std::string> PublisherToken;
    std::optional<std::string> SubscriberToken;
    std::optional<std::string> SubscriberMessageHookUrl;
    std::optional<std::string> Tag;
    std::optional<std::int64_t> Listeners;

    friend bool operator==(const ChannelBody&, const ChannelBody&) = default;
};

enum class ReadError {
    None,
    Syntax,  // the first value is cut short or not JSON; no field is read
    Type,    // some value has the wrong JSON type; the other members are still read
};

struct ChannelBodyResult {
    ChannelBody Fields;
    ReadError Error = ReadError::None;
};

// Reads the first JSON value of a request body. Member names match the record's JSON keys
// without regard to letter case; the later of two members for one field wins.
[[nodiscard]] ChannelBodyResult ReadChannelBody(std::string_view body);

}  // namespace models
