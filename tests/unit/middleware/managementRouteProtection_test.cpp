#include "middleware/managementRouteProtection.h"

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
        std::vector<std::string> hostnames;
        std::int64_t port;
    };
    const Layer layers[] = {
        {"defaults", {"127.0.0.1", "localhost"}, port},
        {"second", {"127.0.0.2"}, port},
        {"skipped", {"nothing.invalid", "127.0.0.1"}, port},
        {"none", {}, port},
        // Built for another port than the one the engine listens on: the entries name that one.
        {"elsewhere", {"127.0.0.1"}, 80},
        {"v6", {"::1"}, port},
    };
    for (const Layer& layer : layers) {
        http::RouterGroup group = engine.Group(layer.path);
        group.Use(middleware::NewManagementRouteProtection(layer.hostnames, layer.port));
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
