/*
 * Builds the Redis key and topic names under one common prefix, and recovers a channel id from a
 * topic name. Tokens go through SHA-256 first, while ids and instance names are inserted as given.
 * Nodes meet only by computing identical names, so a changed format separates old nodes from new
 * ones.
 */
#include "cluster/keys.h"

#include <openssl/evp.h>

namespace cluster {

namespace {

constexpr std::string_view prefix = "switchboard:";
// Must stay equal to the closing brace plus the suffix ChannelTopic uses, or TopicChannelId stops
// recognising topics.
constexpr std::string_view topicSuffix = "}:topic";

std::string channelName(std::string_view id, std::string_view suffix) {
    std::string out;
    out.reserve(prefix.size() + id.size() + suffix.size() + 2);
    out.append(prefix).append("{").append(id).append("}").append(suffix);
    return out;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * size, '0');
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 0xa7 becomes "a7".
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    return out;
}

std::string ChannelId(std::string_view publisherToken) {
    return Sha256Hex(publisherToken);
}

std::string ChannelKey(std::string_view id) {
    return channelName(id, ":channel");
}

std::string SubscriberKey(std::string_view subscriberToken) {
    return channelName(Sha256Hex(subscriberToken), ":subscriber");
}

std::string ListenersKey(std::string_view id) {
    return channelName(id, ":listeners");
}

std::string TextKey(std::string_view id, std::string_view name) {
    return channelName(id, ":text:" + std::string(name));
}

std::string ChannelTopic(std::string_view id) {
    return channelName(id, ":topic");
}

// Undoes ChannelTopic: "switchboard:{ab}:topic" is cut to "{ab", then "ab". The result points into
// `topic`, so it lives no longer than that text.
std::string_view TopicChannelId(std::string_view topic) {
    if (!topic.starts_with(prefix) || !topic.ends_with(topicSuffix)) {
        return {};
    }
    topic.remove_prefix(prefix.size());
    topic.remove_suffix(topicSuffix.size());
    // A bare "{" means an empty id, which is refused.
    if (!topic.starts_with('{') || topic.size() < 2) {
        return {};
    }
    return topic.substr(1);
}

std::string ChannelsKey() {
    return std::string(prefix) + "channels";
}

std::string HeartbeatKey(std::string_view instance) {
    return std::string(prefix) + "node:" + std::string(instance);
}

std::string ReportTopic(std::string_view instance) {
    return std::string(prefix) + "node:" + std::string(instance) + ":reports";
}

}  // namespace cluster
