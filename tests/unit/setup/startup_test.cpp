/*
 * Checks how ReadSettings handles the two settings redisAddress and hookOrder, in good and bad
 * spellings. Every case fills its own store with defaults and a file layer, reads it once, and
 * then compares either the fields or the full message and status 2.
 */
#include "setup/startup.h"

#include <optional>

#include <gtest/gtest.h>

#include "setup/settings.h"

namespace {

// The shared-mode settings as ReadSettings reads them: the address split into host and port, or
// start-up stopped with status 2.
TEST(ReadSettings, RedisAddress) {
    struct Case {
        std::string_view name;
        std::string address;
        std::string host;  // empty: start-up stops
        std::int64_t port;
    };
    const Case cases[] = {
        {"absent keeps the single-node mode", "", "", 0},
        {"name and port", "redis.example:6380", "redis.example", 6380},
        {"IPv6 in brackets", "[::1]:6379", "::1", 6379},
        {"no port", "127.0.0.1", "", 0},
        {"port out of range", "127.0.0.1:70000", "", 0},
        {"port with trailing text", "127.0.0.1:6379x", "", 0},
        {"no host", ":6379", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup::Settings store;
        // Here the defaults are put together by hand. A setting without any default reads as 0,
        // which is below the least value of 1 for hookConnectionsPerHost and, with an address set,
        // for heartbeatInterval, so both are given one.
        store.RegisterDefaults();
        store.SetDefault("hookConnectionsPerHost", config::Value{config::Integer{64}});
        store.SetDefault("heartbeatInterval", config::Value{config::Integer{1}});
        store.SetFileLayer({{"redisAddress", config::Value{c.address}},
                            {"port", config::Value{config::Integer{9000}}}});
        auto read = setup::ReadSettings(store);
        // An empty address is a success without a host, so it must not reach the next branch,
        // which takes an empty host for a stop.
        if (c.address.empty()) {
            ASSERT_TRUE(read);
            EXPECT_EQ(read->redisAddress, "");
            continue;
        }
        if (c.host.empty()) {
            // Has to hold before error() is used, and ends the test if a bad address is accepted.
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message,
                      "redisAddress must be host:port, got " + c.address + "\n");
            EXPECT_EQ(read.error().status, 2);
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(read->redisHost, c.host);
        EXPECT_EQ(read->redisPort, c.port);
        EXPECT_EQ(read->heartbeatInterval, 1);
        EXPECT_FALSE(read->nodeName.empty());
        // The 9000 comes from the port in the file layer, not from the port of the address.
        EXPECT_TRUE(read->nodeName.ends_with(":9000"));
    }
}

// hookOrder as ReadSettings reads it: "any" (also empty) or "subscriber", exactly; anything
// else stops start-up with status 2.
TEST(ReadSettings, HookOrder) {
    struct Case {
        std::string_view name;
        std::string value;
        std::optional<setup::HookOrder> read;  // none: start-up stops
    };
    const Case cases[] = {
        {"any", "any", setup::HookOrder::Any},
        {"empty", "", setup::HookOrder::Any},
        {"subscriber", "subscriber", setup::HookOrder::Subscriber},
        {"another letter case", "Subscriber", std::nullopt},
        {"another word", "fifo", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup::Settings store;
        setup::RegisterSettingDefaults(store);
        // Lower case in the key but not in the message: the lookup ignores letter case, and the
        // message uses the setting's own spelling.
        store.SetFileLayer({{"hookorder", config::Value{c.value}}});
        auto read = setup::ReadSettings(store);
        if (!c.read) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message,
                      "hookOrder must be \"any\" or \"subscriber\", got \"" + c.value + "\"\n");
            EXPECT_EQ(read.error().status, 2);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->hookOrder, *c.read);
    }
    // A store with defaults alone covers the case where the file does not mention hookOrder.
    setup::Settings defaults;
    setup::RegisterSettingDefaults(defaults);
    auto read = setup::ReadSettings(defaults);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->hookOrder, setup::HookOrder::Any);
}

}  // namespace
