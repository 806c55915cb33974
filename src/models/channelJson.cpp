/*
 * Turns channel snapshots into JSON text, either one object or a list wrapped in an object, with
 * both forms sharing writeChannel so that a channel looks the same in each.
 */
#include "models/channelJson.h"

#include <optional>
#include <utility>

#include "json/writer.h"

namespace models {

namespace {

// Keeps absent and empty apart: an absent value is written as null, an empty string as a string.
void optionalString(json::Writer& w, const std::optional<std::string>& v) {
    if (v) {
        w.String(*v);
    } else {
        w.Null();
    }
}

void writeChannel(json::Writer& w, const ChannelView& ch) {
    w.BeginObject();
    w.Key("publisher_token");
    w.String(ch.PublisherToken);
    w.Key("subscriber_token");
    w.String(ch.SubscriberToken);
    w.Key("subscriber_message_hook_url");
    optionalString(w, ch.SubscriberMessageHookUrl);
    w.Key("tag");
    optionalString(w, ch.Tag);
    w.Key("listeners");
    w.Int(ch.Listeners);
    w.EndObject();
}

}  // namespace

std::string ChannelJSON(const ChannelView& ch) {
    json::Writer w(160);
    writeChannel(w, ch);
    return std::move(w).Take();
}

std::string ChannelsJSON(const std::vector<ChannelView>& channels) {
    json::Writer w(16 + channels.size() * 160);
    w.BeginObject();
    w.Key("channels");
    // An empty list is written as null, not as an empty array, so clients must accept both.
    if (channels.empty()) {
        w.Null();
    } else {
        w.BeginArray();
        for (const auto& ch : channels) {
            writeChannel(w, ch);
        }
        w.EndArray();
    }
    w.EndObject();
    return std::move(w).Take();
}

}  // namespace models
