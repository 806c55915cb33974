#include "cluster/messages.h"

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace cluster;

models::Text text(std::string_view t) {
    return std::make_shared<const std::string>(t);
}

const models::ChannelView record{"pub", "sub", std::nullopt, std::string("t"), 0};

// Each form with the bytes nodes of every build write and read: encoded to exactly these bytes,
// and read back to the same value.
TEST(Messages, EachFormHasItsFixedBytes) {
    struct Case {
        std::string_view name;
        ChannelMessage message;
        std::string_view bytes;
    };
    const Case cases[] = {
        {"publish", Publish{"7", "rep", text("hi")}, "P1:73:rep2:hi"},
        {"publish of an empty text", Publish{"12", "r", text("")}, "P2:121:r0:"},
        {"publish without a text", Publish{"7", "rep", nullptr}, "P1:73:rep-"},
        {"publish by reference", ByReference{"7", "rep", "key"}, "L1:73:rep3:key"},
        {"close", Close{"8", "rep"}, "C1:83:rep-"},
        {"edit", Edit{record}, "E3:pub3:sub-1:t"},
        {"edit with a hook URL and no tag",
         Edit{{"p", "s", std::string("http://h/"), std::nullopt, 0}}, "E1:p1:s9:http://h/-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encode(c.message), c.bytes);
        auto back = DecodeChannelMessage(c.bytes);
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == c.message);
    }

    EXPECT_EQ(EncodeRecord(record), "3:pub3:sub-1:t");
    auto read = DecodeRecord("3:pub3:sub-1:t");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->PublisherToken, "pub");
    EXPECT_EQ(read->SubscriberToken, "sub");
    EXPECT_EQ(read->SubscriberMessageHookUrl, std::nullopt);
    EXPECT_EQ(read->Tag, "t");

    EXPECT_EQ(Encode(ReportMessage{Beat{42}}), "2:42");
    EXPECT_EQ(Encode(ReportMessage{Report{"7", "node/abc"}}), "1:78:node/abc");
    EXPECT_TRUE(DecodeReportMessage("2:42") == ReportMessage{Beat{42}});
    EXPECT_TRUE((DecodeReportMessage("1:78:node/abc") == ReportMessage{Report{"7", "node/abc"}}));
}

// What no node writes is dropped as a whole; a close's third field is not looked at.
TEST(Messages, MalformedMessagesAreDropped) {
    for (const std::string_view bad : {
             "",                  // empty
             "X1:73:rep-",        // unknown kind
             "P1:73:rep",         // two fields
             "P1:73:rep2:hi1:x",  // four fields
             "P-3:rep2:hi",       // no id
             "P1:7-2:hi",         // no report topic
             "L1:73:rep-",        // by reference without a key
             "P1:73:rep9:hi",     // a length past the end
             "E3:pub-",           // a record of two fields
             "E-3:sub--",         // a record without its publisher token
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(DecodeChannelMessage(bad));
    }
    EXPECT_TRUE((DecodeChannelMessage("C1:83:rep2:xy") == ChannelMessage{Close{"8", "rep"}}));

    for (const std::string_view bad : {"", "-", "1:7-", "1:71:x1:y", "x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(DecodeReportMessage(bad));
    }
    EXPECT_FALSE(DecodeRecord("3:pub3:sub-"));
}

TEST(Messages, ToIntReadsRedisIntegers) {
    struct Case {
        std::string_view in;
        std::int64_t out;
    };
    for (const Case& c :
         {Case{"0", 0}, Case{"42", 42}, Case{"-3", -3}, Case{"12x", 12}, Case{"", 0}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ToInt(c.in), c.out);
    }
}

}  // namespace
