#pragma once

// A copy of a channel record's JSON-visible fields.

#include <cstdint>
#include <optional>
#include <string>

namespace models {

// The JSON-visible fields of a record, copied at one moment.
struct ChannelView {
    std::string PublisherToken;
    std::string SubscriberToken;
    std::optional<std::string> SubscriberMessageHookUrl;
    std::optional<std::string> Tag;
    std::int64_t Listeners = 0;
};

}  // namespace models
