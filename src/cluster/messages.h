#pragma once

// What nodes write to each other through Redis, as typed values: the channel record, the
// messages on a channel's topic and those on a node's report topic. Each form is a text of
// cluster/fields.h; a channel-topic message begins with one letter naming its kind.
//
//   record              fields: publisher token, subscriber token, hook URL|-, tag|-
//   Publish      "P" +  fields: id, report topic, text|-
//   ByReference  "L" +  fields: id, report topic, key of the stored text
//   Close        "C" +  fields: id, report topic, -
//   Edit         "E" +  the record
//   Beat                fields: sequence number            (on the sender's own report topic)
//   Report              fields: id, reporting instance     (on the sender's report topic)
//
// The bytes are those every node of the shared mode reads and writes: nodes of two builds share
// one Redis during a rolling restart, so a form never changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/channelView.h"
#include "models/subscribers.h"

namespace cluster {

std::string EncodeRecord(const models::ChannelView& view);
// Both tokens present and four fields, or nothing. The listener count is not part of it.
std::optional<models::ChannelView> DecodeRecord(std::string_view text);

// A text for the channel's subscribers; without one (null) it is only reported. The text is
// shared, not copied, on its way to and from the topic's bytes.
struct Publish {
    std::string id;     // the sender's number for it, echoed in the reports
    std::string reply;  // the sender's report topic
    models::Text text;
    friend bool operator==(const Publish& a, const Publish& b) {
        return a.id == b.id && a.reply == b.reply && (a.text == nullptr) == (b.text == nullptr) &&
               (a.text == nullptr || *a.text == *b.text);
    }
};
// A publish whose text, too large for the topic, is stored under `key`.
struct ByReference {
    std::string id;
    std::string reply;
    std::string key;
    friend bool operator==(const ByReference&, const ByReference&) = default;
};
struct Close {
    std::string id;
    std::string reply;
    friend bool operator==(const Close&, const Close&) = default;
};
// The channel's new hook URL and tag, as its whole record.
struct Edit {
    models::ChannelView record;
    friend bool operator==(const Edit& a, const Edit& b) {
        return a.record.PublisherToken == b.record.PublisherToken &&
               a.record.SubscriberToken == b.record.SubscriberToken &&
               a.record.SubscriberMessageHookUrl == b.record.SubscriberMessageHookUrl &&
               a.record.Tag == b.record.Tag;
    }
};
using ChannelMessage = std::variant<Publish, ByReference, Close, Edit>;

std::string Encode(const ChannelMessage& message);
// Nothing for a text of no known kind or of the wrong fields (a Close's third field is not
// looked at).
std::optional<ChannelMessage> DecodeChannelMessage(std::string_view text);

// A heart beat's round trip through Redis, numbered by its sender.
struct Beat {
    std::uint64_t seq = 0;
    friend bool operator==(const Beat&, const Beat&) = default;
};
// A node's report that it handed a publish or close to its subscribers.
struct Report {
    std::string id;
    std::string instance;
    friend bool operator==(const Report&, const Report&) = default;
};
using ReportMessage = std::variant<Beat, Report>;

std::string Encode(const ReportMessage& message);
std::optional<ReportMessage> DecodeReportMessage(std::string_view text);

// A decimal integer as Redis writes one ("-" for a negative); reading stops at the first other
// character.
std::int64_t ToInt(std::string_view text);

}  // namespace cluster
