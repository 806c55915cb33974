#include "models/channel.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "models/channelJson.h"
#include "models/response.h"

namespace {

bool failingSource(unsigned char*, std::size_t) {
    return false;
}

TEST(GenerateChannel, TokensAreTwoSeparateDrawsOfLowerHex) {
    std::set<std::string> seen;
    const std::regex hex32("^[0-9a-f]{32}$");
    for (int i = 0; i < 100; ++i) {
        auto ch = models::GenerateChannel(R"({"tag":"t","publisher_token":"x","listeners":3})");
        ASSERT_NE(ch, nullptr);
        EXPECT_TRUE(std::regex_match(ch->PublisherToken, hex32));
        EXPECT_TRUE(std::regex_match(ch->SubscriberToken, hex32));
        EXPECT_NE(ch->PublisherToken, ch->SubscriberToken);
        EXPECT_EQ(ch->Listeners.load(), 0);
        EXPECT_EQ(ch->Tag, "t");
        seen.insert(ch->PublisherToken);
        seen.insert(ch->SubscriberToken);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(GenerateChannel, NoChannelWithoutSecureRandomBytes) {
    models::SetRandomSource(&failingSource);
    EXPECT_EQ(models::GenerateChannel("{}"), nullptr);
    models::SetRandomSource(nullptr);
    EXPECT_NE(models::GenerateChannel("{}"), nullptr);
}

TEST(ChannelJSON, MembersInOrderAbsentAsNullEscapedText) {
    models::ChannelView v{"p", "s", std::nullopt, std::string(), 2};
    EXPECT_EQ(models::ChannelJSON(v),
              R"({"publisher_token":"p","subscriber_token":"s","subscriber_message_hook_url":null,)"
              R"("tag":"","listeners":2})");
    v.SubscriberMessageHookUrl = "http://h/?a=1&b=<2>";
    v.Tag = std::nullopt;
    EXPECT_EQ(models::ChannelsJSON({v}),
              R"({"channels":[{"publisher_token":"p","subscriber_token":"s",)"
              R"("subscriber_message_hook_url":"http://h/?a=1\u0026b=\u003c2\u003e","tag":null,)"
              R"("listeners":2}]})");
    EXPECT_EQ(models::ChannelsJSON({}), R"({"channels":null})");
    EXPECT_EQ(models::ResponseJSON({"ERR", "Endpoint not found"}),
              R"({"type":"ERR","message":"Endpoint not found"})");
}

}  // namespace
