#pragma once

// Names of the keys and topics that nodes share in Redis.
//
// A key is named by the SHA-256 of a token, never by the token: key names show in KEYS, MONITOR
// and the slow log, and tokens are credentials. A channel's own keys carry its id, the hash of
// its publisher token, as a hash tag ("{...}"), so they would share one slot of a Redis Cluster.
// The subscriber-token key is found from the subscriber token alone and names the channel's id.

#include <string>
#include <string_view>

namespace cluster {

// SHA-256 of `data` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// The channel's id: the hash of its publisher token.
std::string ChannelId(std::string_view publisherToken);
// The record of channel `id` (string: cluster::EncodeRecord's form, cluster/messages.h).
std::string ChannelKey(std::string_view id);
// The id of the channel of a subscriber token (string), named by that token's hash.
std::string SubscriberKey(std::string_view subscriberToken);
// Per-node listener counts of channel `id` (hash: node instance -> count).
std::string ListenersKey(std::string_view id);
// A large text of channel `id` sent by reference, under `name` (a hash).
std::string TextKey(std::string_view id, std::string_view name);
// The channel's cross-node topic: its publishes, closes and edits.
std::string ChannelTopic(std::string_view id);
// The id in a ChannelTopic name; empty when `topic` is not one.
std::string_view TopicChannelId(std::string_view topic);
// The set of every channel's id, for listings.
std::string ChannelsKey();
// A node instance's heartbeat (expires unless renewed) and the topic its reports come to.
std::string HeartbeatKey(std::string_view instance);
std::string ReportTopic(std::string_view instance);

}  // namespace cluster
