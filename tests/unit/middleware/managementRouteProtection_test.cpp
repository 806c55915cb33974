#include "middleware/managementRouteProtection.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "http/context.h"
#include "http/engine.h"
#include "loopbackHttp.h"

namespace {

constexpr std::string_view Refused = R"({"type":"err","message":"Unauthorized"})";

http::net::awaitable<void> ok(http::Context& ctx) {
    co_await ctx.Write("ok");
}

// "{port}" in TEXT becomes PORT.
std::string withPort(std::string text, std::uint16_t port) {
    for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) {
        text.replace(at, 6, std::to_string(port));
    }
    return text;
}

// Every combination that decides a request: the allowed names and port the layer was built
// with (one route per layer), the peer, the Host header and an absolute request target.
TEST(ManagementRouteProtection, DecisionTable) {
    const int out = ::memfd_create("out", 0);
    http::Engine engine(http::EngineOptions{http::Mode::Release, out, out});
    ASSERT_EQ(engine.Listen(":0"), "");
    const std::uint16_t port = engine.Port();
    struct Layer {
        std::string path;
        std::optional<middleware::HostCheck> hosts;  // nothing: no allow-list
        std::string key = "";                        // empty: no key asked for
    };
    const Layer layers[] = {
        {"defaults", middleware::HostCheck{{"127.0.0.1", "localhost"}, port}},
        {"second", middleware::HostCheck{{"127.0.0.2"}, port}},
        {"skipped", middleware::HostCheck{{"nothing.invalid", "127.0.0.1"}, port}},
        {"none", middleware::HostCheck{{}, port}},
        // Built for another port than the one the engine listens on: the entries name that one.
        {"elsewhere", middleware::HostCheck{{"127.0.0.1"}, 80}},
        {"v6", middleware::HostCheck{{"::1"}, port}},
        {"keyed", std::nullopt, "s3cret-Key"},
        {"both", middleware::HostCheck{{"127.0.0.1", "localhost"}, port}, "s3cret-Key"},
    };
    for (const Layer& layer : layers) {
        http::RouterGroup group = engine.Group(layer.path);
        group.Use(middleware::NewManagementRouteProtection(layer.hosts, layer.key));
        group.GET("probe", {"test.ok", ok});
    }
    rendezvous::Loops loops(1);
    std::thread server([&] { (void)engine.Serve(loops); });

    struct Case {
        std::string layer;
        std::string peer;
        std::string host;  // "-": no Host header
        bool admitted;
        std::string target = "";  // empty: /LAYER/probe
        std::string extra = "";
    };
    std::vector<Case> cases = {
        {"defaults", "127.0.0.1", "localhost:{port}", true},
        {"defaults", "127.0.0.1", "localhost", true},
        {"defaults", "127.0.0.1", "127.0.0.1:{port}", true},
        {"defaults", "127.0.0.1", "127.0.0.1", true},
        {"defaults", "127.0.0.1", "LOCALHOST:{port}", false},
        {"defaults", "127.0.0.1", "localhost:80", false},
        {"defaults", "127.0.0.1", "example.com", false},
        {"defaults", "127.0.0.1", "-", false},
        {"defaults", "127.0.0.2", "127.0.0.1", false},
        {"defaults", "127.0.0.2", "127.0.0.1", false, "", "X-Forwarded-For: 127.0.0.1\r\n"},
        // The host of an absolute target stands in for the Host header.
        {"defaults", "127.0.0.1", "example.com", true, "http://127.0.0.1:{port}/defaults/probe"},
        {"defaults", "127.0.0.1", "127.0.0.1", false, "http://example.com/defaults/probe"},
        // Host and peer are two conditions: each alone is not enough.
        {"second", "127.0.0.2", "127.0.0.2:{port}", true},
        {"second", "127.0.0.1", "127.0.0.2", false},
        {"second", "127.0.0.2", "127.0.0.1", false},
        {"skipped", "127.0.0.1", "127.0.0.1", true},
        {"skipped", "127.0.0.1", "nothing.invalid", false},
        {"none", "127.0.0.1", "127.0.0.1", false},
        {"elsewhere", "127.0.0.1", "127.0.0.1:80", true},
        {"elsewhere", "127.0.0.1", "127.0.0.1:{port}", false},
        {"elsewhere", "127.0.0.1", "127.0.0.1", true},
        {"v6", "127.0.0.1", "::1", false},
        // The key alone: any peer and Host, but only with "Bearer" and exactly the key.
        {"keyed", "127.0.0.2", "example.com", false},
        {"keyed", "127.0.0.2", "example.com", true, "", "Authorization: Bearer s3cret-Key\r\n"},
        {"keyed", "127.0.0.2", "-", true, "", "Authorization: Bearer s3cret-Key\r\n"},
        {"keyed", "127.0.0.1", "x", true, "", "Authorization: bearer   s3cret-Key \r\n"},
        {"keyed", "127.0.0.1", "x", false, "", "Authorization: Basic s3cret-Key\r\n"},
        {"keyed", "127.0.0.1", "x", false, "", "Authorization: s3cret-Key\r\n"},
        {"keyed", "127.0.0.1", "x", false, "", "Authorization: Bearers3cret-Key\r\n"},
        {"keyed", "127.0.0.1", "x", false, "", "Authorization: Bearer\r\n"},
        {"keyed", "127.0.0.1", "x", false, "", "Authorization: Bearer wrong\r\n"},
        {"keyed", "127.0.0.1", "x", false, "", "Authorization: Bearer S3CRET-KEY\r\n"},
        {"keyed", "127.0.0.1", "x", false, "", "Authorization: Bearer s3cret-Ke\r\n"},
        {"keyed", "127.0.0.1", "x", false, "", "Authorization: Bearer s3cret-Keys3cret-Key\r\n"},
        {"keyed", "127.0.0.1", "x", false, "", "X-Authorization: Bearer s3cret-Key\r\n"},
        // Only the first Authorization header counts.
        {"keyed", "127.0.0.1", "x", false, "",
         "Authorization: Bearer wrong\r\nAuthorization: Bearer s3cret-Key\r\n"},
        // The allow-list and the key: both must pass.
        {"both", "127.0.0.1", "localhost:{port}", true, "", "Authorization: Bearer s3cret-Key\r\n"},
        {"both", "127.0.0.1", "localhost:{port}", false},
        {"both", "127.0.0.1", "localhost:{port}", false, "", "Authorization: Bearer wrong\r\n"},
        {"both", "127.0.0.1", "localhost:{port}", false, "", "Authorization: Basic s3cret-Key\r\n"},
        {"both", "127.0.0.2", "localhost:{port}", false, "",
         "Authorization: Bearer s3cret-Key\r\n"},
        {"both", "127.0.0.1", "example.com", false, "", "Authorization: Bearer s3cret-Key\r\n"},
    };
    if (testutil::HasIpv6Loopback()) {
        cases.push_back({"v6", "::1", "::1", true});
        cases.push_back({"v6", "::1", "::1:{port}", true});
        cases.push_back({"v6", "::1", "[::1]:{port}", false});
    }
    for (const Case& c : cases) {
        const std::string host = withPort(c.host, port);
        const std::string target =
            c.target.empty() ? "/" + c.layer + "/probe" : withPort(c.target, port);
        SCOPED_TRACE(c.layer + " from " + c.peer + " Host " + host + " " + target);
        const std::string request = "GET " + target + " HTTP/1.1\r\n" +
                                    (c.host == "-" ? "" : "Host: " + host + "\r\n") + c.extra +
                                    "\r\n";
        const testutil::HttpAnswer answer = testutil::Exchange(c.peer, port, request);
        if (c.admitted) {
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, "ok");
        } else {
            EXPECT_EQ(answer.status, 403);
            EXPECT_EQ(answer.body, Refused);
            EXPECT_EQ(answer.headers.at("content-type"), "application/json; charset=utf-8");
        }
    }
    loops.At(0).stop();
    server.join();
    ::close(out);
}

TEST(ManagementRouteProtection, SameKey) {
    struct Case {
        std::string_view presented;
        std::string_view key;
        bool same;
    };
    const Case cases[] = {
        {"abc", "abc", true},
        {"abd", "abc", false},
        {"ab", "abc", false},
        {"abcabc", "abc", false},
        {"", "abc", false},
        {"", "", false},
        {"abc", "", false},
        {"aBc", "abc", false},
        {std::string_view("a\0c", 3), "abc", false},
        {"k\xff\x80", "k\xff\x80", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.presented) + " / " + std::string(c.key));
        EXPECT_EQ(middleware::SameKey(c.presented, c.key), c.same);
    }
}

TEST(ManagementRouteProtection, AllowedEntriesPerResolvedName) {
    const middleware::AllowedHosts allowed =
        middleware::BuildAllowedHosts({"127.0.0.2", "nothing.invalid", "::1"}, 9000);
    EXPECT_EQ(allowed.entries,
              (std::vector<std::string>{"127.0.0.2", "127.0.0.2", "127.0.0.2:9000",
                                        "127.0.0.2:9000", "::1", "::1", "::1:9000", "::1:9000"}));
    EXPECT_EQ(allowed.addresses, (std::vector<helpers::IpAddress>{*helpers::ParseIp("127.0.0.2"),
                                                                  *helpers::ParseIp("::1")}));
}

}  // namespace
