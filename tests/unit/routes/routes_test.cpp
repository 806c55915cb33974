#include "routes/routes.h"

#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "loopbackHttp.h"
#include "readAll.h"

namespace {

// Method, path, last handler and length of the chain, as the engine's debug route line shows.
using Route = std::tuple<std::string, std::string, std::string, int>;

// Keeps a line when its first and fourth words match and drops the rest. The sixth word has one
// character in front of the number, so "(4" gives 4; a route line without that word makes substr
// throw, which fails the test.
std::vector<Route> routeLines(const std::string& text) {
    std::vector<Route> routes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string prefix, method, path, arrow, handler, count;
        words >> prefix >> method >> path >> arrow >> handler >> count;
        if (prefix == "[SWITCHBOARD-debug]" && arrow == "-->") {
            routes.emplace_back(method, path, handler, std::stoi(count.substr(1)));
        }
    }
    return routes;
}

constexpr std::string_view NotFound = R"({"type":"ERR","message":"Endpoint not found"})";
constexpr std::string_view Refused = R"({"type":"err","message":"Unauthorized"})";

// The routes with their chains (access log, recovery, the protection when it is on, the
// handler), and what a client on another address gets from each kind of path.
TEST(Routes, TableAndWhatAForeignPeerGets) {
    for (const bool protect : {true, false}) {
        SCOPED_TRACE(protect ? "managementProtect true" : "managementProtect false");
        setup::ServerSettings settings;
        settings.pingInterval = 10;
        settings.managementProtect = protect;
        settings.allowedHostnames = {"127.0.0.1", "localhost"};
        // Both descriptors in the engine options are this one, so all they receive can be read
        // back in order.
        const int out = ::memfd_create("out", 0);
        auto engine =
            routes::InitRoutes(":0", settings, http::EngineOptions{http::Mode::Debug, out, out});
        // Log, recovery and handler make 3; the protection adds one to the management chains. The
        // subscribe chain stays at 3 in both rounds.
        const int management = protect ? 4 : 3;
        std::vector<Route> want = {
            {"GET", "/channel/subscribe/:subscriberToken", "controllers.CreateConnection", 3},
            {"POST", "/channel/prepare", "controllers.PrepareChannel", management},
            {"GET", "/channel/show", "controllers.GetAllChannels", management},
            {"GET", "/channel/show/:publisherToken", "controllers.GetChannel", management},
            {"POST", "/channel/publish/:publisherToken", "controllers.PushToConnection",
             management},
            {"DELETE", "/channel/publish/:publisherToken", "controllers.CloseConnection",
             management},
            {"PATCH", "/channel/edit/:publisherToken", "controllers.EditChannel", management},
        };
#ifdef SWITCHBOARD_TEST_COUNTERS
        want.emplace_back("GET", "/debug/counters", "controllers.GetCounters", 3);
#endif
        // In the order of registration: the subscribe route, then the management routes.
        std::vector<Route> got = routeLines(testutil::ReadAll(out));
        EXPECT_EQ(got, want);

        // With a single loop, stopping loop 0 is enough to let Serve return.
        rendezvous::Loops loops(1);
        std::thread server([&] { (void)engine->Serve(loops); });
        const auto get = [&](std::string_view path) {
            return testutil::Exchange(
                "127.0.0.2", engine->Port(),
                "GET " + std::string(path) + " HTTP/1.1\r\nHost: example.com\r\n\r\n");
        };
        const testutil::HttpAnswer show = get("/channel/show");
        EXPECT_EQ(show.status, protect ? 403 : 200);
        if (protect) {
            EXPECT_EQ(show.body, Refused);
        }
        // This route has no protection, so the request reaches the controller, whose message
        // differs from NotFound.
        const testutil::HttpAnswer subscribe = get("/channel/subscribe/unknown");
        EXPECT_EQ(subscribe.status, 404);
        EXPECT_EQ(subscribe.body, R"({"type":"ERR","message":"Subscriber token not found"})");
        for (const std::string_view path : {"/channel/nothing", "/nothing", "/channel"}) {
            SCOPED_TRACE(path);
            const testutil::HttpAnswer unknown = get(path);
            EXPECT_EQ(unknown.status, 404);
            EXPECT_EQ(unknown.body, NotFound);
        }
        // The loop must stop first, or join would wait forever; the descriptor is closed once the
        // serving thread has ended.
        loops.At(0).stop();
        server.join();
        ::close(out);
    }
}

}  // namespace
