/*
 * Drives the channel handlers over real HTTP on a loopback port and checks both the answer and
 * what the store was asked. The test thread sets the fake store's outcome and sends a request; the
 * handler runs on the server thread, reaches the fake registered through UseStore(), and the fake
 * notes the call in its fields. Those fields have no lock, so a test sets them before sending and
 * reads them only once the answer has come back.
 */
#include "controllers/channelController.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/mman.h>
#include <unistd.h>

#include "controllers/localStore.h"
#include "controllers/store.h"
#include "http/engine.h"
#include "loopbackHttp.h"
#include "models/channel.h"
#include "rendezvous/loops.h"

namespace {

using controllers::Outcome;
namespace net = boost::asio;

// A store that answers every call with the outcome it was told to give, and writes down what it
// was asked.
class FakeStore final : public controllers::ChannelStore {
public:
    // Shared by all the coroutines below, so one assignment decides how the next request ends
    // whichever route it takes. Tests that leave it alone get Done.
    Outcome outcome = Outcome::Done;
    // Holds one of each shape the JSON can take: a hook URL that is unset and shows as null, a tag
    // that is set, and a count of 2. shownJson spells out the same values, so the two change
    // together.
    models::ChannelView view{"pub", "sub", std::nullopt, std::string("t"), 2};
    std::vector<std::string> calls;  // "Name token" per call
    // Stays empty until Edit runs, which lets a test tell "no edit arrived" from "an edit with no
    // fields arrived".
    std::optional<models::ChannelBody> edited;
    std::string published;
    std::string pattern;

    net::awaitable<controllers::Found> Prepare(std::shared_ptr<models::Channel> ch) override {
        // A channel without a tag is written as "-", so a prepare with an empty body gives
        // "Prepare -" and one with {"tag":"x"} gives "Prepare x".
        calls.push_back("Prepare " + (ch->Tag ? *ch->Tag : std::string("-")));
        co_return found();
    }
    net::awaitable<controllers::Found> Find(std::string_view token) override {
        calls.push_back("Find " + std::string(token));
        co_return found();
    }
    net::awaitable<controllers::Found> Edit(std::string_view token,
                                            models::ChannelBody fields) override {
        calls.push_back("Edit " + std::string(token));
        edited = std::move(fields);
        co_return found();
    }
    net::awaitable<Outcome> Publish(std::string_view token, models::Text text) override {
        calls.push_back("Publish " + std::string(token));
        // Copies the bytes out, so the test can compare them after the handler has let go of the
        // text.
        published = *text;
        co_return outcome;
    }
    net::awaitable<Outcome> Close(std::string_view token) override {
        calls.push_back("Close " + std::string(token));
        co_return outcome;
    }
    // The outcome is passed on unchecked, so it is the table of cases that keeps Done away: a
    // subscribe row with Done would hand the handler two null pointers.
    net::awaitable<controllers::Holding> Hold(std::string_view token) override {
        calls.push_back("Hold " + std::string(token));
        // Never Done here: an upgrade needs a real connection, which the e2e tests make.
        co_return controllers::Holding{outcome, nullptr, nullptr};
    }
    net::awaitable<controllers::Listed> List(const re2::RE2& re) override {
        calls.push_back("List");
        pattern = re.pattern();
        // The body is a marker, not real JSON: finding "[listed]" in the answer shows that the
        // handler passes the store's text through unchanged.
        co_return controllers::Listed{outcome, outcome == Outcome::Done ? "[listed]" : ""};
    }
    // The exception among the overrides: it ignores outcome and leaves no entry in calls.
    controllers::StoreCounts Counts() const override { return {}; }

private:
    // The filled view goes out only with Done. Any other outcome carries an empty one, as a failed
    // lookup has no channel to show.
    controllers::Found found() const {
        return {outcome, outcome == Outcome::Done ? view : models::ChannelView{}};
    }
};

// The handlers on their routes (no layers), served by one loop on its own thread, the fake as
// the process's store.
class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the server thread starts, so no request can meet another store.
        controllers::UseStore(store);
        // An anonymous in-memory file takes what the engine writes to its two outputs, keeping it
        // out of the test's own output.
        out = ::memfd_create("out", 0);
        engine = std::make_unique<http::Engine>(http::EngineOptions{http::Mode::Release, out, out});
        // Port 0 lets the system pick a free port, so parallel runs don't collide; send() asks the
        // engine which one it got. An empty string from Listen means success.
        ASSERT_TRUE(engine->Listen(":0").empty());
        using H = net::awaitable<void> (*)(http::Context&);
        const auto route = [](std::string name, H fn) { return http::NamedHandler{name, fn}; };
        engine->POST("channel/prepare", route("prepare", &controllers::PrepareChannel));
        engine->GET("channel/show", route("list", &controllers::GetAllChannels));
        engine->GET("channel/show/:publisherToken", route("show", &controllers::GetChannel));
        engine->POST("channel/publish/:publisherToken",
                     route("publish", &controllers::PushToConnection));
        engine->DELETE("channel/publish/:publisherToken",
                       route("close", &controllers::CloseConnection));
        engine->PATCH("channel/edit/:publisherToken", route("edit", &controllers::EditChannel));
        engine->GET("channel/subscribe/:subscriberToken",
                    {.name = "subscribe",
                     .fn = [](http::Context& ctx) { return controllers::CreateConnection(ctx); },
                     .readsBody = false});
        // Serve occupies its thread until the loop is stopped, hence the separate thread; TearDown
        // stops the loop and then joins.
        server = std::thread([this] { (void)engine->Serve(loops); });
    }
    void TearDown() override {
        controllers::UseStore(controllers::LocalChannels());  // the fake goes with the fixture
        loops.At(0).stop();
        server.join();
        ::close(out);
    }

    // Builds the request by hand. The target goes out as given, so special characters must already
    // be percent-encoded, and Content-Length comes from the view's size, so a body may contain
    // zero bytes.
    testutil::HttpAnswer send(std::string_view method, std::string_view target,
                              std::string_view body = {}) {
        std::string request =
            std::string(method) + " " + std::string(target) +
            " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + std::string(body);
        return testutil::Exchange("127.0.0.1", engine->Port(), request);
    }

    FakeStore store;
    int out = -1;
    std::unique_ptr<http::Engine> engine;
    rendezvous::Loops loops{1};
    std::thread server;
};

constexpr std::string_view shownJson =
    R"({"publisher_token":"pub","subscriber_token":"sub","subscriber_message_hook_url":null,)"
    R"("tag":"t","listeners":2})";
constexpr std::string_view unavailable = R"({"type":"ERR","message":"Shared state unavailable"})";
constexpr std::string_view publisherMissing =
    R"({"type":"ERR","message":"Publisher token not found"})";

// Each route's answer to each outcome of its store call, and the call it made.
TEST_F(Handlers, EachOutcomeAnswersAsTheRouteDoes) {
    // One request and all that is expected of it; call is the single entry the store must have
    // noted.
    struct Case {
        std::string_view name;
        std::string_view method, target, body;
        Outcome outcome;
        int status;
        std::string_view answer;
        std::string_view call;
    };
    constexpr std::string_view pushed =
        R"({"type":"INF","message":"Successfully pushed data to subscriber"})";
    constexpr std::string_view closed =
        R"({"type":"OK","message":"Successfully closed connection"})";
    constexpr std::string_view noTokens =
        R"({"type":"ERR","message":"Could not generate channel tokens"})";
    constexpr std::string_view subscriberMissing =
        R"({"type":"ERR","message":"Subscriber token not found"})";
    // Failures map to statuses route by route, not by outcome alone: NotFound is 404 for show,
    // publish, close and subscribe but 500 for edit, with the same publisher message. Unavailable
    // is 503 with one shared body everywhere.
    const Case cases[] = {
        {"prepare", "POST", "/channel/prepare", R"({"tag":"x"})", Outcome::Done, 200, shownJson,
         "Prepare x"},
        {"prepare, tokens taken", "POST", "/channel/prepare", "", Outcome::NoTokens, 500, noTokens,
         "Prepare -"},
        {"prepare, unavailable", "POST", "/channel/prepare", "", Outcome::Unavailable, 503,
         unavailable, "Prepare -"},
        {"show", "GET", "/channel/show/p1", "", Outcome::Done, 200, shownJson, "Find p1"},
        {"show, missing", "GET", "/channel/show/p1", "", Outcome::NotFound, 404, publisherMissing,
         "Find p1"},
        {"show, unavailable", "GET", "/channel/show/p1", "", Outcome::Unavailable, 503, unavailable,
         "Find p1"},
        {"edit", "PATCH", "/channel/edit/p2", "{}", Outcome::Done, 200, shownJson, "Edit p2"},
        {"edit, missing", "PATCH", "/channel/edit/p2", "{}", Outcome::NotFound, 500,
         publisherMissing, "Edit p2"},
        {"edit, unavailable", "PATCH", "/channel/edit/p2", "{}", Outcome::Unavailable, 503,
         unavailable, "Edit p2"},
        {"publish", "POST", "/channel/publish/p3", "hi", Outcome::Done, 200, pushed, "Publish p3"},
        {"publish, missing", "POST", "/channel/publish/p3", "hi", Outcome::NotFound, 404,
         publisherMissing, "Publish p3"},
        {"publish, unavailable", "POST", "/channel/publish/p3", "hi", Outcome::Unavailable, 503,
         unavailable, "Publish p3"},
        {"close", "DELETE", "/channel/publish/p4", "", Outcome::Done, 200, closed, "Close p4"},
        {"close, missing", "DELETE", "/channel/publish/p4", "", Outcome::NotFound, 404,
         publisherMissing, "Close p4"},
        {"close, unavailable", "DELETE", "/channel/publish/p4", "", Outcome::Unavailable, 503,
         unavailable, "Close p4"},
        {"list", "GET", "/channel/show", "", Outcome::Done, 200, "[listed]", "List"},
        {"list, unavailable", "GET", "/channel/show", "", Outcome::Unavailable, 503, unavailable,
         "List"},
        {"subscribe, missing", "GET", "/channel/subscribe/s1", "", Outcome::NotFound, 404,
         subscriberMissing, "Hold s1"},
        {"subscribe, unavailable", "GET", "/channel/subscribe/s1", "", Outcome::Unavailable, 503,
         unavailable, "Hold s1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.outcome = c.outcome;
        // The fixture's store lives through the whole loop. Without this the second row would
        // compare "Prepare x", "Prepare -" with its one expected call.
        store.calls.clear();
        const testutil::HttpAnswer got = send(c.method, c.target, c.body);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.answer);
        // Comparing the whole list also catches a handler that asks the store twice or makes an
        // extra call.
        EXPECT_EQ(store.calls, std::vector<std::string>{std::string(c.call)});
    }
}

// What the store is handed: the publish body byte for byte, the edit's fields, the listing's
// pattern (".+" when none is given).
TEST_F(Handlers, TheStoreGetsTheRequestsData) {
    // The length is given because the text has a zero byte: built from the literal alone, the
    // string would end after "a". The 0xff byte is not valid UTF-8, so any re-encoding on the way
    // would show.
    const std::string text("a\0b\xff text", 9);
    EXPECT_EQ(send("POST", "/channel/publish/p", text).status, 200);
    EXPECT_EQ(store.published, text);

    EXPECT_EQ(send("PATCH", "/channel/edit/p", R"({"tag":"new"})").status, 200);
    // Fatal, because the next lines dereference the optional.
    ASSERT_TRUE(store.edited);
    EXPECT_EQ(store.edited->Tag, "new");
    // A field left out of the body must reach the store as unset, not as an empty text.
    EXPECT_EQ(store.edited->SubscriberMessageHookUrl, std::nullopt);

    EXPECT_EQ(send("GET", "/channel/show").status, 200);
    EXPECT_EQ(store.pattern, ".+");
    // %5E is an encoded "^", so this also shows that the query value is decoded before it becomes
    // a pattern.
    EXPECT_EQ(send("GET", "/channel/show?search=%5Eab").status, 200);
    EXPECT_EQ(store.pattern, "^ab");
}

// A request the handler refuses on its own never reaches the store.
TEST_F(Handlers, BadRequestsAreRefusedBeforeTheStore) {
    struct Case {
        std::string_view name, method, target, body;
        int status;
        std::string_view answer;
    };
    // The first two bodies fail differently, one as broken JSON and one as valid JSON with a
    // number for a text, yet get the same 400. A bad pattern is answered with 500.
    const Case cases[] = {
        {"edit body not JSON", "PATCH", "/channel/edit/p", "{", 400,
         R"({"type":"ERR","message":"Invalid json passed"})"},
        {"edit body of wrong types", "PATCH", "/channel/edit/p", R"({"tag":1})", 400,
         R"({"type":"ERR","message":"Invalid json passed"})"},
        {"pattern that is no RE2", "GET", "/channel/show?search=(", "", 500,
         R"({"type":"ERR","message":"Invalid regex pattern was passed"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testutil::HttpAnswer got = send(c.method, c.target, c.body);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.answer);
    }
    // Nothing clears calls between the rows, so this one check covers all three requests.
    EXPECT_TRUE(store.calls.empty());
}

}  // namespace
