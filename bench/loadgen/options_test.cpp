#include "options.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "target.h"
#include "wire.h"

namespace loadgen {
namespace {

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        out += a + " ";
    }
    return out;
}

// Parses `args`, expecting it to succeed when `ok` (and to say why when it fails); the options
// when it succeeded as expected.
std::optional<Options> parsed(const std::vector<std::string>& args, bool ok) {
    Options o;
    std::string error;
    const bool got = ParseOptions(args, o, error);
    EXPECT_EQ(got, ok) << joined(args) << "-> " << error;
    if (!got) {
        EXPECT_FALSE(error.empty()) << joined(args);
    }
    if (!got || !ok) {
        return std::nullopt;
    }
    return o;
}

TEST(OptionsTarget, ParsesEachTargetAndRejectsTheRest) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        Target target;
    };
    const std::vector<Case> cases{
        {{}, true, Target::Switchboard},
        {{"--target", "switchboard"}, true, Target::Switchboard},
        {{"--target", "nchan", "--mode", "fanout"}, true, Target::Nchan},
        {{"--mode", "idle", "--target", "bun"}, true, Target::Bun},
        {{"--target", "nchan", "--mode", "handshakes"}, true, Target::Nchan},
        {{"--target", "Bun"}, false, {}},
        {{"--target", ""}, false, {}},
        {{"--target"}, false, {}},
        // The peers have no hooks.
        {{"--mode", "hooks", "--target", "nchan"}, false, {}},
        {{"--target", "bun", "--mode", "hooks"}, true, Target::Bun},
        {{"--target", "switchboard", "--mode", "hooks"}, true, Target::Switchboard},
    };
    for (const auto& c : cases) {
        if (auto o = parsed(c.args, c.ok)) {
            EXPECT_EQ(o->target, c.target) << joined(c.args);
        }
    }
}

TEST(OptionsHooks, SlowAndFailingChannelsLeaveANormalOne) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases{
        {{"--mode", "hooks", "--channels", "10", "--subscribers", "10", "--slow-channels", "1",
          "--failing-channels", "1"},
         true},
        {{"--mode", "hooks", "--channels", "2", "--subscribers", "2", "--slow-channels", "1",
          "--failing-channels", "1"},
         false},
        {{"--mode", "fanout", "--channels", "2", "--subscribers", "2", "--slow-channels", "1"},
         false},
        {{"--mode", "hooks", "--failing-interval-ms", "0"}, false},
        // A dead hook counts against the channels like the slow and refusing ones.
        {{"--mode", "hooks", "--channels", "10", "--subscribers", "10", "--dead-channels", "9"},
         true},
        {{"--mode", "hooks", "--channels", "2", "--subscribers", "2", "--slow-channels", "1",
          "--dead-channels", "1"},
         false},
        // Bursts and spread sizes belong to the hooks mode; the spread runs upwards.
        {{"--mode", "hooks", "--burst", "1", "--size", "64", "--size-max", "1024"}, true},
        {{"--mode", "hooks", "--size", "64", "--size-max", "63"}, false},
        {{"--mode", "hooks", "--burst", "yes"}, false},
        {{"--mode", "fanout", "--burst", "1"}, false},
        {{"--mode", "fanout", "--metrics-port", "9100"}, false},
        {{"--mode", "hooks", "--hook-threads", "0"}, false},
    };
    for (const auto& [args, ok] : cases) {
        Options o;
        std::string error;
        EXPECT_EQ(ParseOptions(args, o, error), ok) << args[1] << " " << error;
    }
}

TEST(OptionsPorts, SpreadsOverTheListedPortsAndDefaultsToPort) {
    using Ports = std::vector<std::uint16_t>;
    struct Case {
        std::vector<std::string> args;
        bool ok;
        Ports subscribe;
        Ports publish;
    };
    const std::vector<Case> cases{
        {{}, true, {8844}, {8844}},
        {{"--port", "9000"}, true, {9000}, {9000}},
        {{"--subscribe-ports", "1,2,3"}, true, {1, 2, 3}, {8844}},
        {{"--subscribe-ports", "1,2,3", "--publish-ports", "3,1"}, true, {1, 2, 3}, {3, 1}},
        // --port fills the list that is not given.
        {{"--port", "7", "--subscribe-ports", "1,2"}, true, {1, 2}, {7}},
        {{"--publish-ports", "5,6", "--port", "7"}, true, {7}, {5, 6}},
        {{"--subscribe-ports", "4,4"}, true, {4, 4}, {8844}},
        {{"--subscribe-ports", "65535"}, true, {65535}, {8844}},
        // ... and has nothing left to set when both are.
        {{"--port", "7", "--subscribe-ports", "1", "--publish-ports", "2"}, false, {}, {}},
        {{"--subscribe-ports", ""}, false, {}, {}},
        {{"--subscribe-ports", "1,"}, false, {}, {}},
        {{"--subscribe-ports", ",1"}, false, {}, {}},
        {{"--subscribe-ports", "1,,2"}, false, {}, {}},
        {{"--subscribe-ports", "0"}, false, {}, {}},
        {{"--subscribe-ports", "65536"}, false, {}, {}},
        {{"--subscribe-ports", "1 2"}, false, {}, {}},
        {{"--publish-ports", "-1"}, false, {}, {}},
        {{"--publish-ports"}, false, {}, {}},
        // Only the fan-out mode publishes; the others may spread their subscribers.
        {{"--mode", "idle", "--publish-ports", "1"}, false, {}, {}},
        {{"--mode", "hooks", "--subscribe-ports", "1,2"}, true, {1, 2}, {8844}},
    };
    for (const auto& c : cases) {
        if (auto o = parsed(c.args, c.ok)) {
            EXPECT_EQ(o->subscribePorts, c.subscribe) << joined(c.args);
            EXPECT_EQ(o->publishPorts, c.publish) << joined(c.args);
        }
    }
}

TEST(Target, ChannelPathsPerTarget) {
    EXPECT_TRUE(PreparesChannels(Target::Switchboard));
    EXPECT_TRUE(PreparesChannels(Target::Bun));
    EXPECT_FALSE(PreparesChannels(Target::Nchan));

    // Distinct keys show which one lands where: the publisher key in publish and show, the
    // subscriber key in subscribe.
    auto sb = PathsFor(Target::Switchboard, "p1", "s1");
    EXPECT_EQ(sb.publish, "/channel/publish/p1");
    EXPECT_EQ(sb.show, "/channel/show/p1");
    EXPECT_EQ(sb.subscribe, "/channel/subscribe/s1");
    auto bun = PathsFor(Target::Bun, "p1", "s1");
    EXPECT_EQ(bun.publish, sb.publish);
    EXPECT_EQ(bun.subscribe, sb.subscribe);

    // The id goes into a URL path unescaped, hence the limited alphabet. Changing just the run or
    // just the channel must change the id.
    auto id = PickChannelId(1234, 7);
    EXPECT_EQ(
        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
        std::string::npos);
    EXPECT_NE(id, PickChannelId(1234, 8));
    EXPECT_NE(id, PickChannelId(1235, 7));
    auto nchan = PathsFor(Target::Nchan, id, id);
    EXPECT_EQ(nchan.publish, "/pub/" + id);
    EXPECT_EQ(nchan.show, "/pub/" + id);
    EXPECT_EQ(nchan.subscribe, "/sub/" + id);
}

TEST(Target, ListenerCountsAndPublishStatuses) {
    struct Case {
        Target target;
        int status;
        std::string body;
        std::optional<std::int64_t> listeners;
    };
    // A 404 separates the targets: no answer for Switchboard, a count of 0 for nchan. The long
    // nchan body checks that the number is found by its key among other members; the last row has
    // a good status but no such member.
    const std::vector<Case> cases{
        {Target::Switchboard, 200, R"({"listeners":12,"messages":0})", 12},
        {Target::Bun, 200, R"({"listeners":0})", 0},
        {Target::Switchboard, 404, "", std::nullopt},
        {Target::Nchan, 200,
         R"({"messages": 0, "requested": -1, "subscribers": 500, "last_message_id": "1:0" })", 500},
        // nchan makes a channel on first use; before any subscriber it has none.
        {Target::Nchan, 404, "", 0},
        {Target::Nchan, 500, "", std::nullopt},
        {Target::Nchan, 200, "queued messages: 0", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ListenersFromShow(c.target, c.status, c.body), c.listeners)
            << int(c.target) << " " << c.status << " " << c.body;
    }

    EXPECT_TRUE(ListenerCountIsExact(Target::Switchboard));
    EXPECT_TRUE(ListenerCountIsExact(Target::Bun));
    EXPECT_FALSE(ListenerCountIsExact(Target::Nchan));

    // The same status means different things: 200 is a success for Switchboard and Bun but not for
    // nchan.
    EXPECT_TRUE(PublishAccepted(Target::Switchboard, 200));
    EXPECT_FALSE(PublishAccepted(Target::Switchboard, 201));
    EXPECT_TRUE(PublishAccepted(Target::Bun, 200));
    EXPECT_TRUE(PublishAccepted(Target::Nchan, 201));
    EXPECT_TRUE(PublishAccepted(Target::Nchan, 202));
    EXPECT_FALSE(PublishAccepted(Target::Nchan, 200));
    EXPECT_FALSE(PublishAccepted(Target::Nchan, 403));
}

// Extra headers sit between Host and Content-Length. A target without them must not leave an empty
// line there, because that would end the head early.
TEST(Target, ShowRequestCarriesTheAcceptHeader) {
    EXPECT_EQ(FormatRequest("GET", "/pub/a", "h:1", "", ShowHeaders(Target::Nchan)),
              "GET /pub/a HTTP/1.1\r\nHost: h:1\r\nAccept: application/json\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(FormatRequest("POST", "/x", "h:1", "ab", ShowHeaders(Target::Switchboard)),
              "POST /x HTTP/1.1\r\nHost: h:1\r\nContent-Length: 2\r\n\r\nab");
}

}  // namespace
}  // namespace loadgen
