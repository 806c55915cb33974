/*
 * Checks that key and topic names carry the SHA-256 hex of a token instead of the token, and that
 * a channel's id can be read back from its topic.
 */
#include "cluster/keys.h"

#include <gtest/gtest.h>

namespace {

TEST(Keys, NamedByHashesNeverByTokens) {
    const std::string pub = "0123456789abcdef0123456789abcdef";
    const std::string sub = "fedcba9876543210fedcba9876543210";
    const std::string id = cluster::ChannelId(pub);
    // A published test value anchors the hash itself; the comparison after it only ties ChannelId
    // to Sha256Hex.
    EXPECT_EQ(cluster::Sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(id, cluster::Sha256Hex(pub));
    for (const std::string& key : {cluster::ChannelKey(id), cluster::SubscriberKey(sub),
                                   cluster::ListenersKey(id), cluster::ChannelTopic(id)}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(key.find(pub), std::string::npos);
        EXPECT_EQ(key.find(sub), std::string::npos);
    }
    // The channel's own keys share one hash tag: its id.
    const std::string tag = "{" + id + "}";
    // Redis Cluster picks the slot from the text in braces, so names with the same tag land
    // together. A subscriber's tag is the hash of its own token.
    EXPECT_NE(cluster::ChannelKey(id).find(tag), std::string::npos);
    EXPECT_NE(cluster::ListenersKey(id).find(tag), std::string::npos);
    EXPECT_NE(cluster::ChannelTopic(id).find(tag), std::string::npos);
    EXPECT_NE(cluster::SubscriberKey(sub).find("{" + cluster::Sha256Hex(sub) + "}"),
              std::string::npos);
}

TEST(Keys, TopicNamesItsChannel) {
    const std::string id = cluster::ChannelId("token");
    EXPECT_EQ(cluster::TopicChannelId(cluster::ChannelTopic(id)), id);
    // Names that are not channel topics give an empty id.
    EXPECT_EQ(cluster::TopicChannelId(cluster::ReportTopic("node/1")), "");
    EXPECT_EQ(cluster::TopicChannelId(cluster::ChannelKey(id)), "");
}

}  // namespace
