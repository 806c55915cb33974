#include "models/channelBody.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using models::ChannelBody;
using models::ReadError;

struct Case {
    std::string_view name;
    std::string body;
    ChannelBody want;
    ReadError error;
};

ChannelBody hookTag(std::optional<std::string> hook, std::optional<std::string> tag) {
    ChannelBody b;
    b.SubscriberMessageHookUrl = std::move(hook);
    b.Tag = std::move(tag);
    return b;
}

ChannelBody listeners(std::int64_t n) {
    ChannelBody b;
    b.Listeners = n;
    return b;
}

const ChannelBody none;
constexpr auto ok = ReadError::None;
constexpr auto syntax = ReadError::Syntax;
constexpr auto type = ReadError::Type;

const Case cases[] = {
    // The first value and its kind.
    {"empty", "", none, syntax},
    {"white space only", " \n\t ", none, syntax},
    {"not json", "tag=x", none, syntax},
    {"array", R"([{"tag":"x"}])", none, type},
    {"string", R"("tag")", none, type},
    {"number", "5", none, type},
    {"true", "true", none, type},
    {"null", "null", none, ok},
    {"empty object", "{}", none, ok},
    {"object then garbage", R"({"tag":"a"} garbage)", hookTag({}, "a"), ok},
    {"object then second object", R"({"tag":"a"}{"tag":"b"})", hookTag({}, "a"), ok},
    {"cut short after a member", R"({"tag":"a","subscriber_message_hook_url":"h")", none, syntax},
    {"cut short in a member", R"({"tag":"a","subscriber_message_hook_url":)", none, syntax},
    {"bad syntax after a type error", R"({"tag":5,"x":})", none, syntax},
    {"lone surrogate escape", R"({"tag":"\udead"})", none, syntax},

    // Names.
    {"upper case", R"({"TAG":"a"})", hookTag({}, "a"), ok},
    {"mixed case", R"({"Subscriber_Message_Hook_URL":"h"})", hookTag("h", {}), ok},
    {"long s", "{\"\xC5\xBFubscriber_message_hook_url\":\"h\"}", hookTag("h", {}), ok},
    {"escaped long s", R"({"\u017fubscriber_message_hook_url":"h"})", hookTag("h", {}), ok},
    {"kelvin sign", "{\"subscriber_message_hoo\xE2\x84\xAA_url\":\"h\"}", hookTag("h", {}), ok},
    {"other non-ascii letter", "{\"t\xC3\x81g\":\"a\"}", none, ok},
    {"prefix of a key", R"({"ta":"a","tagg":"b"})", none, ok},
    {"unknown members ignored", R"({"x":[1,{"tag":"no"}],"y":{"tag":"no"},"tag":"a"})",
     hookTag({}, "a"), ok},

    // Hook URL and tag.
    {"empty strings are present", R"({"tag":"","subscriber_message_hook_url":""})", hookTag("", ""),
     ok},
    {"explicit nulls", R"({"tag":null,"subscriber_message_hook_url":null})", none, ok},
    {"wrong type tag with hook", R"({"tag":5,"subscriber_message_hook_url":"http://x"})",
     hookTag("http://x", ""), type},
    {"wrong types of every kind", R"({"tag":true,"subscriber_message_hook_url":{"a":1}})",
     hookTag("", ""), type},
    {"array for tag", R"({"tag":["a"]})", hookTag({}, ""), type},
    {"wrong type after string keeps it", R"({"tag":"x","TAG":5})", hookTag({}, "x"), type},
    {"string after wrong type wins", R"({"tag":5,"tag":"x"})", hookTag({}, "x"), type},
    {"null after string clears", R"({"tag":"x","tag":null})", none, ok},
    {"wrong type after null", R"({"tag":"x","tag":null,"Tag":false})", hookTag({}, ""), type},
    {"later string wins", R"({"tag":"x","Tag":"y"})", hookTag({}, "y"), ok},
    {"raw invalid utf-8 kept", "{\"tag\":\"a\xff\xfe\"}", hookTag({}, "a\xff\xfe"), ok},

    // Tokens and listener count.
    {"listeners integer", R"({"listeners":7})", listeners(7), ok},
    {"listeners string", R"({"listeners":"x"})", none, type},
    {"listeners fraction", R"({"listeners":1.0})", none, type},
    {"listeners exponent", R"({"listeners":1e2})", none, type},
    {"listeners out of range", R"({"listeners":9223372036854775808})", none, type},
    {"listeners min", R"({"listeners":-9223372036854775808})", listeners(INT64_MIN), ok},
    {"listeners bad value keeps earlier", R"({"listeners":3,"LISTENERS":true})", listeners(3),
     type},
    {"listeners null keeps earlier", R"({"listeners":3,"listeners":null})", listeners(3), ok},
    {"publisher token number", R"({"publisher_token":5})", none, type},
    {"subscriber token object", R"({"subscriber_token":{}})", none, type},
};

TEST(ReadChannelBody, Cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const models::ChannelBodyResult got = models::ReadChannelBody(c.body);
        EXPECT_EQ(got.Error, c.error);
        EXPECT_EQ(got.Fields.SubscriberMessageHookUrl, c.want.SubscriberMessageHookUrl);
        EXPECT_EQ(got.Fields.Tag, c.want.Tag);
        EXPECT_EQ(got.Fields.Listeners, c.want.Listeners);
        EXPECT_EQ(got.Fields.PublisherToken, c.want.PublisherToken);
        EXPECT_EQ(got.Fields.SubscriberToken, c.want.SubscriberToken);
    }
}

TEST(ReadChannelBody, ReadsTokensAndEveryFieldTogether) {
    const auto got = models::ReadChannelBody(
        R"({"publisher_token":"p","PUBLISHER_TOKEN":"p2","subscriber_token":"s",)"
        R"("subscriber_message_hook_url":"http://h/?a=1&b=2","tag":"t","listeners":-4})");
    EXPECT_EQ(got.Error, ReadError::None);
    EXPECT_EQ(got.Fields.PublisherToken, "p2");
    EXPECT_EQ(got.Fields.SubscriberToken, "s");
    EXPECT_EQ(got.Fields.SubscriberMessageHookUrl, "http://h/?a=1&b=2");
    EXPECT_EQ(got.Fields.Tag, "t");
    EXPECT_EQ(got.Fields.Listeners, -4);
}

}  // namespace
