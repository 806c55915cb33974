#include "callback/hookClient.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "callback/hookServer.h"
#include "callback/hookSignature.h"

// Passed to posix_spawn in TlsServer. It has to be declared outside the unnamed namespace, where
// it would otherwise get internal linkage and no longer refer to the C library's variable.
extern char** environ;

namespace {

using callback::HookClient;
using callback::HookOptions;
using hooktest::Answer;
using hooktest::Request;
using hooktest::Server;
using hooktest::Then;
using namespace std::chrono_literals;

constexpr auto settle = 10s;  // bound of every wait; reached only when something is wrong

// Wraps a body in the shared, read-only form that Post takes. The argument is taken by value and
// moved, so a temporary such as the result of to_string is not copied again.
std::shared_ptr<const std::string> text(std::string s) {
    return std::make_shared<const std::string>(std::move(s));
}

// Polls pred until it holds or settle passes.
template <class Pred>
bool eventually(Pred pred) {
    // The steady clock keeps the bound right even if the wall clock is set during a run.
    const auto deadline = std::chrono::steady_clock::now() + settle;
    // The condition is tested before the deadline, so one that already holds returns true at once
    // without sleeping. It is called again about every 5 ms, so it must be cheap and free of side
    // effects.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Returns a pointer into rs, or nullptr when no request has that target. The caller must keep the
// vector alive and unchanged while using the pointer, so pass a named vector, never the temporary
// from Requests(). With several matches the first recorded one is returned.
const Request* findTarget(const std::vector<Request>& rs, std::string_view target) {
    auto it =
        std::find_if(rs.begin(), rs.end(), [&](const Request& r) { return r.target == target; });
    return it == rs.end() ? nullptr : &*it;
}

TEST(HookClient, PostsTheTextExactlyWithOnlyTheClientsOwnHeaders) {
    // 2 << 20 is 2097152 bytes. The fill below steps by 7, which shares no factor with 256, so
    // each run of 256 bytes holds every byte value once, including zero, CR and LF. A body cut at
    // a zero byte or changed in text handling would not compare equal.
    std::string large(2 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7);
    }
    struct Case {
        std::string_view name;
        std::string path;
        std::string body;
    };
    const Case cases[] = {
        {"five bytes", "/five", "hello"},
        {"empty text", "/empty", ""},
        {"binary text past the Expect threshold", "/large", large},
    };
    Server server;
    HookClient client;
    // The three posts may overlap and arrive in any order, so each is looked up by its own path
    // afterwards rather than by position.
    for (const auto& c : cases) {
        client.Post(server.Url(c.path), text(c.body));
    }
    ASSERT_TRUE(client.WaitIdle(settle));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Request* r = findTarget(requests, c.path);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->method, "POST");
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 2 MiB strings on a
        // mismatch.
        EXPECT_TRUE(r->body == c.body);
        // Kept as a list rather than a set, so that a header sent twice shows up as one element
        // too many.
        std::vector<std::string> names;
        for (const auto& h : r->headers) {
            names.push_back(h.first);
        }
        // No Content-Type, Expect, Accept or Transfer-Encoding; each header once.
        EXPECT_THAT(names, testing::UnorderedElementsAre("host", "user-agent", "accept-encoding",
                                                         "content-length"));
        // The empty body must still announce its length, as "0".
        EXPECT_EQ(r->Header("content-length"), std::to_string(c.body.size()));
        EXPECT_THAT(r->Header("accept-encoding"), testing::HasSubstr("gzip"));
        EXPECT_THAT(r->Header("user-agent"), testing::HasSubstr("Switchboard"));
        EXPECT_EQ(r->Header("host"), "127.0.0.1:" + std::to_string(server.Port()));
    }
    const auto stats = client.Stats();
    EXPECT_EQ(stats.started, 3u);
    EXPECT_EQ(stats.finished, 3u);
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_EQ(stats.inFlight, 0u);
}

TEST(HookClient, RedirectsKeepThePostOnlyFor307And308) {
    struct Case {
        int code;
        bool keepsPost;
    };
    const Case cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
    // All at once, then one after another, when each post reuses the handle of the one before.
    for (const bool oneAfterAnother : {false, true}) {
        SCOPED_TRACE(oneAfterAnother ? "one after another" : "all at once");
        Server server([](const Request& r) {
            if (r.target.starts_with("/from")) {
                // The digits after "/from" serve twice: "/from307" is answered with status 307 and
                // the location "/to307". This lets the checks below find both requests of a case
                // by its code.
                return hooktest::Redirect(std::stoi(r.target.substr(5)),
                                          "/to" + r.target.substr(5));
            }
            return hooktest::Ok();
        });
        HookClient client;
        for (const auto& c : cases) {
            client.Post(server.Url("/from" + std::to_string(c.code)), text("hello"));
            if (oneAfterAnother) {
                ASSERT_TRUE(client.WaitIdle(settle));
            }
        }
        ASSERT_TRUE(client.WaitIdle(settle));
        const auto requests = server.Requests();
        // Every post leads to two requests, the original and the redirected one, so five cases
        // give ten.
        EXPECT_EQ(requests.size(), 2 * std::size(cases));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.code);
            const Request* first = findTarget(requests, "/from" + std::to_string(c.code));
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(first->method, "POST");
            EXPECT_EQ(first->body, "hello");
            const Request* r = findTarget(requests, "/to" + std::to_string(c.code));
            ASSERT_NE(r, nullptr);
            if (c.keepsPost) {
                EXPECT_EQ(r->method, "POST");
                EXPECT_EQ(r->body, "hello");
                EXPECT_EQ(r->Header("content-length"), "5");
            } else {
                // The switch to GET must drop the body and its length together. A GET that still
                // said content-length 5 without sending a body would leave the server waiting for
                // five bytes.
                EXPECT_EQ(r->method, "GET");
                EXPECT_EQ(r->body, "");
                EXPECT_EQ(r->Count("content-length"), 0);
            }
            // libcurl adds a form content type to posts by default, so its absence has to be
            // checked on the redirected request too, whichever method it uses.
            EXPECT_EQ(r->Count("content-type"), 0);
        }
        EXPECT_EQ(client.Stats().failed, 0u);
    }
}

TEST(HookClient, RedirectsStopAfterTenAndNeverLeaveHttp) {
    Server foreign;  // target of redirects to other schemes: must see no connection
    const std::string foreignHostPort = "127.0.0.1:" + std::to_string(foreign.Port());
    // The callback refers to foreignHostPort, which is declared earlier and therefore outlives the
    // server that calls it.
    Server server([&](const Request& r) {
        if (r.target == "/loop") {
            return hooktest::Redirect(302, "/loop");
        }
        if (r.target == "/toFile") {
            return hooktest::Redirect(307, "file:///etc/passwd");
        }
        return hooktest::Redirect(307, "ftp://" + foreignHostPort + "/x");
    });
    HookClient client;
    client.Post(server.Url("/loop"), text("a"));
    client.Post(server.Url("/toFile"), text("a"));
    client.Post(server.Url("/toFtp"), text("a"));
    ASSERT_TRUE(client.WaitIdle(settle));
    const auto requests = server.Requests();
    const auto loops = std::count_if(requests.begin(), requests.end(),
                                     [](const Request& r) { return r.target == "/loop"; });
    EXPECT_EQ(loops, 11);  // the first request and ten redirects
    // Eleven for the loop plus one each for "/toFile" and "/toFtp": those two end at the redirect
    // without a further request.
    EXPECT_EQ(requests.size(), 13u);
    EXPECT_EQ(foreign.Connections(), 0);
    // Both ways of ending a redirect chain count as failures: running past the limit, and being
    // sent to a scheme other than http or https.
    EXPECT_EQ(client.Stats().failed, 3u);
}

TEST(HookClient, AnErrorStatusIsNotRetried) {
    Server server([](const Request&) { return hooktest::Status(500); });
    HookClient client;
    client.Post(server.Url("/hook"), text("x"));
    ASSERT_TRUE(client.WaitIdle(settle));
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(client.Stats().failed, 0u);  // an answer is an answer, whatever its status
}

TEST(HookClient, UnusableUrlsMakeNoRequest) {
    Server server;
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
    // Covers a missing or foreign scheme, a missing or malformed host, and characters that may not
    // stand in a URL. The one with CR LF would add a header line of its own if it were written out
    // unchanged. Several name the live server, so a request that slipped through would be seen
    // there.
    const std::string urls[] = {
        "",
        "file:///etc/passwd",
        hostPort + "/no-scheme",
        "ftp://" + hostPort + "/x",
        "gopher://" + hostPort + "/x",
        "http://",
        "http://[::1",
        "http://" + hostPort + "/a\r\nX-Injected: 1",
        "http://" + hostPort + "/a b",
    };
    HookClient client;
    for (const auto& url : urls) {
        client.Post(url, text("x"));
    }
    ASSERT_TRUE(client.WaitIdle(settle));
    const auto stats = client.Stats();
    // A URL that cannot be used is counted as rejected and never as started, so the two counters
    // separate bad input from posts that went on to the network.
    EXPECT_EQ(stats.rejected, std::size(urls));
    EXPECT_EQ(stats.started, 0u);
    // Reference: a usable URL to the same server arrives.
    client.Post(server.Url("/ok"), text("x"));
    ASSERT_TRUE(client.WaitIdle(settle));
    // The single connection belongs to the reference post. More than one would mean that an
    // unusable URL had still reached the server.
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HookClient, FailingServersAreDroppedAndTheClientGoesOn) {
    struct Case {
        std::string_view name;
        Answer answer;
        bool fails;
    };
    // The flag says whether the post counts as failed. An answer that breaks off or is not HTTP
    // fails. The last two are complete by their framing, 33554432 being exactly 32 << 20, so they
    // succeed although one is huge and the other has a body that gzip cannot decode.
    const Case cases[] = {
        {"reset before answering", {"", Then::Reset}, true},
        {"closed before answering", {"", Then::Close}, true},
        {"garbage answer", {"garbage\r\n\r\n", Then::Close}, true},
        {"truncated answer",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", Then::Close},
         true},
        {"huge answer",
         {"HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\n\r\n" + std::string(32 << 20, 'z')},
         false},
        {"gzip answer that is not gzip",
         {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
          "Content-Length: 4\r\n\r\nzzzz"},
         false},
    };
    Server good;
    HookClient client;
    // One client lives through all cases and its counters only grow, so the expected value is a
    // running total: four failing answers bring it to 4, and the refused connection below to 5.
    std::uint64_t failed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server bad([&](const Request&) { return c.answer; });
        client.Post(bad.Url("/bad"), text("x"));
        ASSERT_TRUE(client.WaitIdle(settle));
        // One request even when the connection is reset or closed without an answer: each case has
        // a new server and thus a new connection, and a post is repeated only when it was lost on
        // a kept one.
        EXPECT_EQ(bad.Requests().size(), 1u);
        failed += c.fails ? 1 : 0;
        EXPECT_EQ(client.Stats().failed, failed);
    }
    {
        SCOPED_TRACE("connection refused");
        int port = 0;
        {
            // This server exists only to obtain a free port number. Its destruction at the end of
            // the block gives the port up, so that connecting to it is refused.
            Server closed;
            port = closed.Port();
        }
        client.Post("http://127.0.0.1:" + std::to_string(port) + "/", text("x"));
        ASSERT_TRUE(client.WaitIdle(settle));
        EXPECT_EQ(client.Stats().failed, failed + 1);
    }
    // Proves that the same client still delivers after all those failures.
    client.Post(good.Url("/after"), text("still here"));
    ASSERT_TRUE(client.WaitIdle(settle));
    ASSERT_EQ(good.Requests().size(), 1u);
    EXPECT_EQ(good.Requests()[0].body, "still here");
}

TEST(HookClient, ASilentServerBlocksNothingAndTimesOut) {
    Server silent([](const Request&) { return Answer{"", Then::Hang}; });
    Server good;
    HookOptions options;
    // Long enough for the second post to finish while the first is held, and short enough for the
    // test to see the first one time out.
    options.totalTimeout = 1500ms;
    HookClient client(options);
    client.Post(silent.Url("/silent"), text("x"));
    // Makes sure the silent server already holds the first post. Without this wait the second
    // could finish before the first had blocked anything.
    ASSERT_TRUE(silent.WaitRequests(1, settle));
    client.Post(good.Url("/next"), text("y"));
    // The second POST completes while the first is still held.
    ASSERT_TRUE(eventually([&] { return client.Stats().finished == 1; }));
    EXPECT_EQ(client.Stats().failed, 0u);
    EXPECT_EQ(client.Stats().inFlight, 1u);
    EXPECT_EQ(good.Requests().size(), 1u);
    ASSERT_TRUE(client.WaitIdle(settle));
    // The held post ends only by its time limit, and that counts as a failure.
    EXPECT_EQ(client.Stats().failed, 1u);
}

// A host that takes connections and never answers gets one connection attempt, not one per
// post; the others wait. The client's destructor ends them all rather than wait for them.
TEST(HookClient, ADeadHookGetsOneConnectionAndDestructionEndsHeldPosts) {
    Server silent([](const Request&) { return Answer{"", Then::Hang}; });
    HookClient client;
    for (int i = 0; i < 20; ++i) {
        client.Post(silent.Url("/silent"), text("x"));
    }
    ASSERT_TRUE(silent.WaitRequests(1, settle));
    ASSERT_TRUE(eventually([&] { return client.Stats().waiting == 19; }));
    std::this_thread::sleep_for(200ms);  // room for connections that should not come
    const auto stats = client.Stats();
    EXPECT_EQ(stats.started, 20u);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(stats.inFlight, 20u);
    EXPECT_EQ(silent.Connections(), 1);
    EXPECT_FALSE(client.WaitIdle(50ms));
}

// What a post counts toward the byte bounds.
std::size_t cost(const std::string& url, std::size_t body) {
    return url.size() + body + callback::PostOverheadBytes;
}

TEST(HookClient, PostsBeyondTheByteBudgetAreDroppedUntilBytesAreFreed) {
    Server silent([](const Request&) { return Answer{"", Then::Hang}; });
    Server good;
    const std::string held = silent.Url("/held"), over = good.Url("/over"),
                      fits = good.Url("/fits"), after = good.Url("/after");
    HookOptions options;
    options.maxBytesInFlight = cost(held, 6) + cost(fits, 4);
    options.totalTimeout = 1500ms;
    HookClient client(options);
    client.Post(held, text("123456"));
    ASSERT_TRUE(silent.WaitRequests(1, settle));
    EXPECT_EQ(client.Stats().bytesInFlight, cost(held, 6));
    client.Post(over, text("12345"));  // one byte too many, and nothing waits to make room
    client.Post(fits, text("1234"));   // fits exactly
    ASSERT_TRUE(good.WaitRequests(1, settle));
    auto stats = client.Stats();
    EXPECT_EQ(stats.dropped, 1u);
    EXPECT_EQ(stats.started, 2u);
    ASSERT_TRUE(client.WaitIdle(settle));  // the held POST times out and frees its bytes
    EXPECT_EQ(client.Stats().bytesInFlight, 0u);
    client.Post(after, text(std::string(options.maxBytesInFlight - cost(after, 0), 'z')));
    ASSERT_TRUE(client.WaitIdle(settle));
    ASSERT_EQ(good.Requests().size(), 2u);
    EXPECT_EQ(good.Requests()[0].target, "/fits");
    EXPECT_EQ(good.Requests()[1].target, "/after");
    EXPECT_EQ(client.Stats().dropped, 1u);
    EXPECT_EQ(client.Stats().droppedWaited, 0u);
}

TEST(HookClient, ConnectionsToOneHostAreReused) {
    struct Case {
        bool reuse;
        int connections;
    };
    for (const Case c : {Case{true, 1}, Case{false, 5}}) {
        SCOPED_TRACE(c.reuse);
        Server server;
        HookOptions options;
        options.reuseConnections = c.reuse;
        HookClient client(options);
        for (int i = 0; i < 5; ++i) {
            client.Post(server.Url("/seq"), text("x"));
            // Each post must be finished before the next starts. Overlapping posts would need
            // several connections even with reuse on, and the expected count of one would not
            // hold.
            ASSERT_TRUE(client.WaitIdle(settle));
        }
        EXPECT_EQ(server.Requests().size(), 5u);
        EXPECT_EQ(server.Connections(), c.connections);
    }
}

// Holds every answer until Open() is called (or settle passes, so a failed test still ends);
// counts the requests it holds at once.
class Gate {
public:
    Answer Pass() {
        std::unique_lock lock(mutex_);
        // The count is raised before the peak is taken, so the request that is entering is
        // included: with one already held, a second makes the peak 2.
        peak_ = std::max(peak_, ++held_);
        // Waiting releases the mutex, so further requests can enter and be counted while this one
        // is held. The predicate guards against spurious wakeups and lets a request through at
        // once when the gate is already open.
        opened_.wait_for(lock, settle, [this] { return open_; });
        --held_;
        return hooktest::Ok();
    }
    void Open() {
        std::lock_guard lock(mutex_);
        // The gate stays open for good, so requests that arrive later pass without being held.
        open_ = true;
        opened_.notify_all();
    }
    int Peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }
    bool WaitHeld(int n) {
        // Polls because Pass does not signal when held_ changes. The lock is taken anew for each
        // look and released in between, which lets requests enter while this waits.
        return eventually([&] {
            std::lock_guard lock(mutex_);
            return held_ >= n;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    int held_ = 0;
    int peak_ = 0;
};

// A burst far beyond any count of posts waits whole for a host that is slow to start: only
// bytes and time drop texts.
TEST(HookClient, ABurstToOneHostArrivesWhole) {
    constexpr int burst = 6'000;
    Gate gate;
    Server server([&](const Request&) { return gate.Pass(); });
    HookClient client;
    for (int i = 0; i < burst; ++i) {
        client.Post(server.Url("/burst"), text(std::to_string(i)));
    }
    ASSERT_TRUE(gate.WaitHeld(1));
    ASSERT_TRUE(eventually([&] { return client.Stats().waiting == burst - 1; }));
    gate.Open();
    ASSERT_TRUE(client.WaitIdle(settle));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), std::size_t{burst});
    std::vector<int> bodies;
    for (const auto& r : requests) {
        bodies.push_back(std::stoi(r.body));
    }
    std::sort(bodies.begin(), bodies.end());
    for (int i = 0; i < burst; ++i) {
        ASSERT_EQ(bodies[static_cast<std::size_t>(i)], i);
    }
    EXPECT_EQ(client.Stats().dropped, 0u);
    EXPECT_EQ(client.Stats().failed, 0u);
    EXPECT_LE(server.Connections(), static_cast<int>(callback::DefaultConnectionsPerHost));
}

// When the budget is full, a text takes the place of the oldest waiting text of the host with
// the most bytes waiting; a text of that host itself is the one dropped.
TEST(HookClient, AFullBudgetIsTakenFromTheHostWithTheMostWaitingBytes) {
    Gate slowGate, otherGate;
    Server slow([&](const Request&) { return slowGate.Pass(); });
    Server other([&](const Request&) { return otherGate.Pass(); });
    const std::string slowUrl = slow.Url("/s"), otherUrl = other.Url("/o");
    ASSERT_EQ(slowUrl.size(), otherUrl.size());
    HookOptions options;
    options.connectionsPerHost = 1;
    options.maxBytesInFlight = 6 * cost(slowUrl, 2);
    HookClient client(options);
    auto post = [&](const std::string& url, std::string body, std::uint64_t dropped) {
        client.Post(url, text(std::move(body)));
        return eventually([&] { return client.Stats().dropped == dropped; });
    };
    for (int i = 0; i < 6; ++i) {
        client.Post(slowUrl, text("s" + std::to_string(i)));  // s0 on the wire, 5 waiting
    }
    ASSERT_TRUE(slowGate.WaitHeld(1));
    ASSERT_TRUE(eventually([&] { return client.Stats().waiting == 5; }));
    ASSERT_TRUE(post(otherUrl, "o0", 1));  // pushes out s1, goes on the wire
    ASSERT_TRUE(otherGate.WaitHeld(1));
    ASSERT_TRUE(post(otherUrl, "o1", 2));  // pushes out s2, waits
    ASSERT_TRUE(post(slowUrl, "s6", 3));   // its own host has the most waiting: dropped itself
    EXPECT_EQ(client.Stats().waiting, 4u);
    EXPECT_EQ(client.Stats().bytesInFlight, options.maxBytesInFlight);
    slowGate.Open();
    otherGate.Open();
    ASSERT_TRUE(client.WaitIdle(settle));
    std::vector<std::string> slowBodies, otherBodies;
    for (const auto& r : slow.Requests()) {
        slowBodies.push_back(r.body);
    }
    for (const auto& r : other.Requests()) {
        otherBodies.push_back(r.body);
    }
    EXPECT_THAT(slowBodies, testing::ElementsAre("s0", "s3", "s4", "s5"));
    EXPECT_THAT(otherBodies, testing::ElementsAre("o0", "o1"));
    const auto stats = client.Stats();
    EXPECT_EQ(stats.dropped, 3u);
    EXPECT_EQ(stats.droppedWaited, 0u);
    EXPECT_EQ(stats.failedUndropped, 0u);
}

// Posts waiting behind an earlier post of their order key hold budget like waiting posts do,
// and give it up to another host the same way: the oldest of them goes first.
TEST(HookClient, PostsWaitingBehindTheirKeyGiveWayToAnotherHost) {
    Gate slowGate;
    Server slow([&](const Request&) { return slowGate.Pass(); });
    Server other;
    const std::string slowUrl = slow.Url("/s"), otherUrl = other.Url("/o");
    ASSERT_EQ(slowUrl.size(), otherUrl.size());
    HookOptions options;
    options.maxBytesInFlight = 6 * cost(slowUrl, 2);
    HookClient client(options);
    for (int i = 0; i < 6; ++i) {
        client.Post(slowUrl, text("s" + std::to_string(i)), 1);  // s0 on the wire, 5 behind it
    }
    ASSERT_TRUE(slowGate.WaitHeld(1));
    ASSERT_TRUE(eventually([&] { return client.Stats().waitingInOrder == 5; }));
    client.Post(otherUrl, text("o0"));  // pushes out s1
    ASSERT_TRUE(other.WaitRequests(1, settle));
    slowGate.Open();
    ASSERT_TRUE(client.WaitIdle(settle));
    std::vector<std::string> slowBodies;
    for (const auto& r : slow.Requests()) {
        slowBodies.push_back(r.body);
    }
    EXPECT_THAT(slowBodies, testing::ElementsAre("s0", "s2", "s3", "s4", "s5"));
    const auto stats = client.Stats();
    EXPECT_EQ(stats.dropped, 1u);
    EXPECT_EQ(stats.droppedWaited, 0u);
    EXPECT_EQ(stats.waitingInOrder, 0u);
    EXPECT_EQ(stats.bytesInFlight, 0u);
}

TEST(HookClient, ConcurrentPostsReuseAsManyConnectionsAsWereInFlight) {
    constexpr int wave = 8;
    Server server([](const Request&) {
        std::this_thread::sleep_for(20ms);  // long enough for every post of a wave to overlap
        return hooktest::Ok();
    });
    HookClient client;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < wave; ++i) {
            client.Post(server.Url("/wave"), text(std::to_string(round) + "-" + std::to_string(i)));
        }
        // Ends the round, so that its eight connections are free when the next one starts.
        ASSERT_TRUE(client.WaitIdle(settle));
    }
    EXPECT_EQ(server.Requests().size(), 5u * wave);
    // Forty posts over eight connections: the first round opens them and the other four rounds
    // find them idle. A client that kept fewer idle connections than were in use would open new
    // ones in each round.
    EXPECT_EQ(server.Connections(), wave);
    EXPECT_EQ(client.Stats().failed, 0u);
}

TEST(HookClient, PostsBeyondTheConnectionBoundWaitAndStartInArrivalOrder) {
    Gate gate;
    Server server([&](const Request&) { return gate.Pass(); });
    HookOptions options;
    options.connectionsPerHost = 1;
    HookClient client(options);
    for (int i = 0; i < 6; ++i) {
        client.Post(server.Url("/one"), text(std::to_string(i)));
    }
    // Shows that the first post occupies the only connection. Of the six, five must then be
    // waiting.
    ASSERT_TRUE(gate.WaitHeld(1));
    ASSERT_TRUE(eventually([&] { return client.Stats().waiting == 5; }));
    gate.Open();
    ASSERT_TRUE(client.WaitIdle(settle));
    std::vector<std::string> bodies;
    for (const auto& r : server.Requests()) {
        bodies.push_back(r.body);
    }
    // With a single connection the server reads one post at a time, so the order in which it
    // recorded them is the order in which the client started them.
    EXPECT_THAT(bodies, testing::ElementsAre("0", "1", "2", "3", "4", "5"));
    EXPECT_EQ(server.Connections(), 1);
    // Waiting posts must not overlap even once the gate is open.
    EXPECT_EQ(gate.Peak(), 1);
    EXPECT_EQ(client.Stats().waiting, 0u);
}

TEST(HookClient, TimeSpentWaitingForAConnectionCountsTowardTheLimit) {
    Server silent([](const Request&) { return Answer{"", Then::Hang}; });
    HookOptions options;
    options.connectionsPerHost = 1;
    options.totalTimeout = 2000ms;
    HookClient client(options);
    const auto t0 = std::chrono::steady_clock::now();
    client.Post(silent.Url("/held"), text("first"));
    ASSERT_TRUE(silent.WaitRequests(1, settle));
    std::this_thread::sleep_for(1500ms);
    // Waits 0.5 s for the first one's connection, then has 1.5 s left on the wire: it ends
    // 3.5 s after t0, where a limit that restarted on the wire would end it at 5.5 s.
    client.Post(silent.Url("/waits"), text("second"));
    ASSERT_TRUE(client.WaitIdle(settle));
    // 4.5 s lies midway between the two outcomes described above, with one second of slack on
    // either side.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
    EXPECT_EQ(client.Stats().failed, 2u);
    // The second post did reach the server, so it ran out of time on the wire and not while
    // waiting.
    EXPECT_EQ(silent.Requests().size(), 2u);
}

// A post whose time runs out before a connection is free never goes out: it is dropped, as
// having waited; the one on the wire fails.
TEST(HookClient, APostWhoseTimeRunsOutWhileItWaitsIsDroppedAsWaited) {
    Server silent([](const Request&) { return Answer{"", Then::Hang}; });
    HookOptions options;
    options.totalTimeout = 500ms;
    // The second post's limit ends a moment after the first's. When the hook thread wakes
    // between the two (a loaded machine can delay the second Post by a millisecond or more),
    // the second rightly starts on the connection the first left, with that moment to run,
    // and fails: that round shows nothing, and another is taken. A waited-out post counted
    // as failed would fail every round.
    callback::HookStats stats;
    for (int round = 0; round < 5; ++round) {
        HookClient client(options);
        client.Post(silent.Url("/held"), text("first"));
        client.Post(silent.Url("/waits"), text("second"));
        ASSERT_TRUE(client.WaitIdle(settle));
        stats = client.Stats();
        if (stats.droppedWaited != 0 || stats.failedUndropped != 2) {
            break;
        }
    }
    EXPECT_EQ(stats.failedUndropped, 1u);
    EXPECT_EQ(stats.dropped, 1u);
    EXPECT_EQ(stats.droppedWaited, 1u);
    for (const auto& r : silent.Requests()) {
        EXPECT_NE(r.target, "/waits");
    }
}

TEST(HookClient, ASlowAndAFailingHostDoNotHoldUpAnother) {
    Gate gate;
    Server slow([&](const Request&) { return gate.Pass(); });
    Server good;
    int refusedPort = 0;
    {
        Server closed;
        refusedPort = closed.Port();
    }
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort) + "/";
    const std::string slowUrl = slow.Url("/slow");
    HookOptions options;
    options.connectionsPerHost = 2;
    options.maxWaitingBytesPerHost = 3 * cost(slowUrl, 1);
    HookClient client(options);
    constexpr std::uint64_t slowPosts = 20;
    for (std::uint64_t i = 0; i < slowPosts; ++i) {
        client.Post(slowUrl, text("s"));
    }
    ASSERT_TRUE(gate.WaitHeld(1));
    // The slow host holds its one unanswered connection and 3 waiting posts; the rest was
    // dropped.
    ASSERT_TRUE(eventually([&] { return client.Stats().dropped == slowPosts - 4; }));
    // Meanwhile the other hosts are served in full, a few posts at a time.
    constexpr std::uint64_t rounds = 5, perRound = 4;
    for (std::uint64_t r = 1; r <= rounds; ++r) {
        for (std::uint64_t i = 0; i < perRound; ++i) {
            client.Post(refused, text("r"));
            client.Post(good.Url("/good"), text("g"));
        }
        ASSERT_TRUE(good.WaitRequests(r * perRound, settle));
        ASSERT_TRUE(eventually([&] { return client.Stats().inFlight == 4; }));
    }
    auto stats = client.Stats();
    EXPECT_EQ(stats.waiting, 3u);
    EXPECT_EQ(stats.dropped, slowPosts - 4);
    EXPECT_EQ(stats.failed, slowPosts - 4 + rounds * perRound);  // dropped and refused
    gate.Open();
    ASSERT_TRUE(client.WaitIdle(settle));
    EXPECT_EQ(slow.Requests().size(), 4u);
    EXPECT_LE(slow.Connections(), 2);
    EXPECT_EQ(good.Requests().size(), rounds * perRound);
    EXPECT_EQ(client.Stats().failed, stats.failed);
}

// This machine's host name when the system resolver maps it to 127.0.0.1, else "".
std::string loopbackHostName() {
    char name[256] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name ends with
    // a zero even if the system cuts it without adding one.
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) {
        return "";
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    // Evaluated before the list is freed, since in points into it. The address is in network byte
    // order, hence htonl on the constant. Only the first address found is considered.
    const bool loopback = in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    ::freeaddrinfo(found);
    return loopback ? name : "";
}

TEST(HookClient, HooksNamedByHostNameAreResolved) {
    // A name the resolver looks up brings its descriptors beside the connections' own.
    std::vector<std::string> names{"localhost"};
    // The machine's own name is used only when it leads to loopback, because the hook server is
    // reached there. Elsewhere the test runs with localhost alone.
    if (auto own = loopbackHostName(); !own.empty()) {
        names.push_back(own);
    }
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Server server;
        HookClient client;
        const std::string url = "http://" + name + ":" + std::to_string(server.Port()) + "/named";
        // The first three posts run one at a time and the next three together, so the name is used
        // both with a connection that may be kept and with several posts at once.
        for (int i = 0; i < 3; ++i) {
            client.Post(url, text(std::to_string(i)));
            ASSERT_TRUE(client.WaitIdle(settle));
        }
        for (int i = 3; i < 6; ++i) {
            client.Post(url, text(std::to_string(i)));
        }
        ASSERT_TRUE(client.WaitIdle(settle));
        EXPECT_EQ(server.Requests().size(), 6u);
        EXPECT_EQ(client.Stats().failed, 0u);
    }
}

TEST(HookClient, ManyPostsFromManyThreadsAllArrive) {
    constexpr int threads = 4;
    constexpr int perThread = 50;
    Server server;
    HookClient client;
    std::vector<std::thread> posters;
    std::vector<std::string> expected;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < perThread; ++i) {
            // Each body is unique, for example "2-17" for post 17 of thread 2, so comparing the
            // sorted lists exposes both a lost post and one delivered twice.
            expected.push_back(std::to_string(t) + "-" + std::to_string(i));
        }
        // The index t is captured by value because the loop changes it while the thread runs.
        // Client and server are captured by reference and outlive the threads, which are joined
        // below.
        posters.emplace_back([&client, &server, t] {
            for (int i = 0; i < perThread; ++i) {
                client.Post(server.Url("/many"), text(std::to_string(t) + "-" + std::to_string(i)));
            }
        });
    }
    // Joined before WaitIdle: the client can be idle for a moment while a thread still has posts
    // to make, and the wait would then return too early.
    for (auto& p : posters) {
        p.join();
    }
    ASSERT_TRUE(client.WaitIdle(settle));
    std::vector<std::string> bodies;
    for (const auto& r : server.Requests()) {
        bodies.push_back(r.body);
    }
    std::sort(bodies.begin(), bodies.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
    const auto stats = client.Stats();
    EXPECT_EQ(stats.started, static_cast<std::uint64_t>(threads * perThread));
    EXPECT_EQ(stats.finished, stats.started);
    EXPECT_EQ(stats.failed, 0u);
}

// Sets one environment variable for the life of a client made after it.
class ScopedEnv {
public:
    // Keeps the pointer and not a copy of the name, so the name must outlive the object, as the
    // string literals used here do.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    // Runs after the client is gone when the object was declared before it, because locals are
    // destroyed in reverse order.
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

TEST(HookClient, ProxiesFromTheEnvironmentExceptForLoopbackHooks) {
    struct Case {
        std::string_view name;
        const char* variable;
        std::string url;  // "" posts to the hook server itself
        std::string method;
        std::string target;  // as the proxy sees it; "" when the proxy sees nothing
    };
    // Names under .invalid are reserved never to resolve, so such a request can arrive only
    // through the proxy. A proxy gets the full URL for an http hook, but for https a CONNECT with
    // host and port, where 443 comes from the scheme.
    const Case cases[] = {
        {"http_proxy", "http_proxy", "http://hook.invalid/x", "POST", "http://hook.invalid/x"},
        {"https_proxy", "https_proxy", "https://hook.invalid/x", "CONNECT", "hook.invalid:443"},
        {"HTTPS_PROXY", "HTTPS_PROXY", "https://hook.invalid/x", "CONNECT", "hook.invalid:443"},
        {"loopback hook bypasses the proxy", "http_proxy", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 403 refuses the tunnel as well, so no TLS handshake follows CONNECT and the proxy
        // records just the one request.
        Server proxy([](const Request&) { return hooktest::Status(403); });
        Server hook;
        ScopedEnv env(c.variable, proxy.Url(""));
        HookClient client;
        client.Post(c.url.empty() ? hook.Url("/direct") : c.url, text("x"));
        ASSERT_TRUE(client.WaitIdle(settle));
        const auto seen = proxy.Requests();
        if (c.target.empty()) {
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(hook.Requests().size(), 1u);
        } else {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].method, c.method);
            EXPECT_EQ(seen[0].target, c.target);
        }
    }
}

// A TLS hook server run by python3 with a certificate made for the test by openssl.
class TlsServer {
public:
    // Builds the server step by step and returns early when a step fails. Every field then still
    // has its initial value or a valid one, so Running() is false and the destructor cleans up
    // only what was made.
    TlsServer() {
        char dir[] = "/tmp/hookTlsXXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            return;
        }
        // Set only after the directory exists, since the destructor removes whatever path stands
        // here.
        dir_ = dir;
        // The certificate is self-signed, so the same file can serve as the client's CA file. The
        // address goes into subjectAltName because that is where TLS clients look for an IP host,
        // and -nodes leaves the key without a passphrase so that the server starts unattended.
        const std::string make =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1 -keyout " +
            dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            return;
        }
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before python3 reads it. The script prints its port first and then one line
        // per POST. It flushes each time, because output to a pipe is otherwise buffered and
        // ReadLine would not see it.
        std::ofstream(dir_ + "/server.py") << R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        sys.stdout.write("POST %s %s\n" % (self.path, body.decode())); sys.stdout.flush()
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *args): pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
sys.stdout.write("%d\n" % srv.server_address[1]); sys.stdout.flush()
srv.serve_forever()
)";
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = dir_ + "/server.py", cert = CertFile(), key = dir_ + "/key.pem";
        const char* argv[] = {"/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(),
                              nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        out_ = out[0];
        const std::string first = ReadLine(settle);
        port_ = first.empty() ? 0 : std::stoi(first);
    }
    ~TlsServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) {
            ::close(out_);
        }
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    bool Running() const { return port_ > 0; }
    std::string CertFile() const { return dir_ + "/cert.pem"; }
    std::string Url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // One line of the server's output without its newline; "" on timeout or end.
    std::string ReadLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            char c;
            if (::read(out_, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return "";
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

TEST(HookClient, UntrustedCertificatesAreRefused) {
    TlsServer server;
    if (!server.Running()) {
        GTEST_SKIP() << "needs openssl and /usr/bin/python3";
    }
    // Default options know nothing of the certificate made for this test, so the handshake must
    // fail before any request is sent.
    HookClient untrusting;
    untrusting.Post(server.Url("/untrusted"), text("x"));
    ASSERT_TRUE(untrusting.WaitIdle(settle));
    EXPECT_EQ(untrusting.Stats().failed, 1u);

    HookOptions options;
    options.caFile = server.CertFile();
    HookClient trusting(options);
    trusting.Post(server.Url("/trusted"), text("hello"));
    ASSERT_TRUE(trusting.WaitIdle(settle));
    EXPECT_EQ(trusting.Stats().failed, 0u);
    // The first thing the server saw is the trusted POST: the untrusted one never got through.
    EXPECT_EQ(server.ReadLine(settle), "POST /trusted hello");
}

}  // namespace

// Each request as libcurl writes it and as the client's own writer writes it, side by side,
// with a body and with an empty one.
TEST(HookClient, TheOwnWriterSendsTheBytesLibcurlSends) {
    struct Case {
        std::string_view name;
        std::string address;  // where the server listens
        int port;             // 0: any free one
        std::string url;      // {} stands for the server's address and port, {p} for its port
        bool own;             // expected to go through the own writer
    };
    const Case cases[] = {
        {"port and path", "127.0.0.1", 0, "http://{}/hook", true},
        {"no path", "127.0.0.1", 0, "http://{}", true},
        {"path and query", "127.0.0.1", 0, "http://{}/a/b?x=1&y=%20z", true},
        {"empty query", "127.0.0.1", 0, "http://{}/p?", true},
        {"fragment", "127.0.0.1", 0, "http://{}/p?q=1#frag", true},
        {"dot segments and escapes", "127.0.0.1", 0, "http://{}/a/../b/./%7Ec%2f", true},
        {"bytes beyond ASCII", "127.0.0.1", 0, "http://{}/caf\xc3\xa9?\xc3\xa9", true},
        {"IPv6 literal", "::1", 0, "http://{}/v6", true},
        {"IPv6 written long", "::1", 0, "http://[0:0:0:0:0:0:0:1]:{p}/v6", true},
        {"IPv4 as one number", "127.0.0.1", 0, "http://2130706433:{p}/n", true},
        {"user and password", "127.0.0.1", 0, "http://user:pass@{}/auth", false},
        {"port 80 given", "127.83.0.80", 80, "http://127.83.0.80:80/eighty", true},
        {"port 80 implied", "127.83.0.80", 80, "http://127.83.0.80/eighty", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([](const Request&) { return hooktest::Ok(); }, c.address, c.port);
        // Only a case that asks for a fixed port may be passed over. With port 0 the expectation
        // below fails, since any free port would have done.
        if (!server.Listening()) {
            // Port 80 needs the right to bind it; every other case still runs.
            EXPECT_NE(c.port, 0) << "cannot listen on " << c.address;
            continue;
        }
        const std::string port = std::to_string(server.Port());
        // An IPv6 address needs brackets in a URL, or its colons would run into the one before the
        // port: "::1" becomes "[::1]".
        const std::string host =
            c.address.find(':') == std::string::npos ? c.address : "[" + c.address + "]";
        std::string url = c.url;
        for (const auto& [mark, with] :
             {std::pair<std::string, std::string>{"{}", host + ":" + port}, {"{p}", port}}) {
            if (const auto at = url.find(mark); at != std::string::npos) {
                url.replace(at, mark.size(), with);
            }
        }
        // Both runs post to the same server and so to the same port, which keeps the Host header
        // comparable. Waiting after each post fixes the order of the records: libcurl with
        // "hello", libcurl with an empty body, then the own writer with the same two.
        for (const bool own : {false, true}) {
            // A new client for each run starts with ownWrites at zero and with no connection left
            // from the other run.
            HookOptions options;
            options.ownWriter = own;
            HookClient client(options);
            for (const char* body : {"hello", ""}) {
                client.Post(url, text(body));
                ASSERT_TRUE(client.WaitIdle(settle));
            }
            EXPECT_EQ(client.Stats().failed, 0u);
            EXPECT_EQ(client.Stats().ownWrites, own && c.own ? 2u : 0u);
        }
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 4u);
        // Pairs the runs by body: records 0 and 2 carry "hello", 1 and 3 are empty.
        EXPECT_EQ(requests[0].raw, requests[2].raw);
        EXPECT_EQ(requests[1].raw, requests[3].raw);
    }
}

// Answers in every framing, each to two posts one after the other: the connection carries the
// second post only when the first answer left it open.
TEST(HookClient, TheOwnWriterReadsEveryAnswerAndReusesOnlyOpenConnections) {
    struct Case {
        std::string_view name;
        Answer answer;
        int connections;
    };
    // The reader must find the exact end of each answer, or leftover bytes would be taken for the
    // start of the next. The chunked case therefore has a chunk extension and a trailer, and the
    // interim case has a whole header block before the real answer. Without a length or chunks,
    // the body ends only with the connection. HTTP/1.0 closes unless keep-alive is stated. The
    // last case closes with no notice in its headers.
    const Case cases[] = {
        {"content length", {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"}, 1},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nbody\r\n0\r\nT: "
          "1\r\n\r\n"},
         1},
        {"interim answer first",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
         1},
        {"HTTP/1.0 keep-alive",
         {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
         1},
        {"until the end of the connection", {"HTTP/1.1 200 OK\r\n\r\nbody", Then::Close}, 2},
        {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}, 2},
        {"close asked", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"}, 2},
        {"closed after an answer",
         {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Then::Close},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&](const Request&) { return c.answer; });
        HookClient client;
        for (const char* body : {"first", "second"}) {
            client.Post(server.Url("/framed"), text(body));
            ASSERT_TRUE(client.WaitIdle(settle));
        }
        const auto requests = server.Requests();
        // Exactly two, so no answer that was read in full led to a post being sent again.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].body, "second");
        EXPECT_EQ(server.Connections(), c.connections);
        EXPECT_EQ(client.Stats().failed, 0u);
        EXPECT_EQ(client.Stats().ownWrites, 2u);
    }
}

// A post on a kept connection that the server closes without a byte of an answer is sent once
// more on a new connection; a post on a new connection, or one already sent again, is not.
TEST(HookClient, APostLostOnAKeptConnectionIsSentOnceMore) {
    const Answer drop{"", Then::Close};
    struct Case {
        std::string_view name;
        std::vector<Answer> answers;  // to the requests in turn; Ok() after them
        std::size_t posts;
        std::vector<std::string> bodies;  // as the server read them
        int connections;
        std::uint64_t failed;
    };
    // In the first case post 0 is answered and leaves its connection open, post 1 is dropped on it
    // and sent again on a second connection, where it succeeds: bodies 0, 1, 1 and no failure. In
    // the last case the repeat is dropped too, and the post then fails instead of being tried a
    // third time.
    const Case cases[] = {
        {"kept connection closed", {hooktest::Ok(), drop}, 2, {"0", "1", "1"}, 2, 0},
        {"new connection closed", {drop}, 1, {"0"}, 1, 1},
        {"closed again", {hooktest::Ok(), drop, drop}, 2, {"0", "1", "1"}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::size_t> next{0};
        Server server([&](const Request&) {
            // Gives each request the next index in arrival order, a repeated post included. The
            // counter is atomic because the callback need not run on the same thread each time.
            const std::size_t i = next.fetch_add(1);
            return i < c.answers.size() ? c.answers[i] : hooktest::Ok();
        });
        HookClient client;
        for (std::size_t i = 0; i < c.posts; ++i) {
            client.Post(server.Url("/kept"), text(std::to_string(i)));
            // Finishing each post first is what leaves a kept connection for the next one to be
            // lost on.
            ASSERT_TRUE(client.WaitIdle(settle));
        }
        std::vector<std::string> bodies;
        for (const auto& r : server.Requests()) {
            bodies.push_back(r.body);
        }
        EXPECT_EQ(bodies, c.bodies);
        EXPECT_EQ(server.Connections(), c.connections);
        EXPECT_EQ(client.Stats().failed, c.failed);
    }
}

TEST(HookClient, AnAnswerThatNeverEndsRunsOutOfTime) {
    const std::string_view starts[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n",
        "HTTP/1.1 200 OK\r\nContent-",
    };
    // One host each: a host that has not answered yet gets one connection at a time.
    std::vector<std::unique_ptr<Server>> servers;
    for (const std::string_view start : starts) {
        servers.push_back(std::make_unique<Server>([start](const Request&) {
            return Answer{std::string(start), Then::Hang};
        }));
    }
    HookOptions options;
    options.totalTimeout = 500ms;
    HookClient client(options);
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& server : servers) {
        client.Post(server->Url("/"), text("x"));
    }
    ASSERT_TRUE(client.WaitIdle(settle));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(client.Stats().failed, std::size(starts));
    EXPECT_EQ(client.Stats().ownWrites, std::size(starts));
}

// The request after a redirect answered to the own writer goes to libcurl, to the location
// resolved against the URL of the first request.
TEST(HookClient, RedirectsAnsweredToTheOwnWriterAreFollowedByLibcurl) {
    Server server([](const Request& r) {
        if (r.target.starts_with("/a/b/")) {
            // For "/a/b/307?q" the code starts at position 5. stoi stops at the question mark, and
            // the location takes just the three digits: "../to?code=307". Resolved against the
            // first URL it becomes "/a/to?code=307", and the old query is gone.
            return hooktest::Redirect(std::stoi(r.target.substr(5)),
                                      "../to?code=" + r.target.substr(5, 3));
        }
        return hooktest::Ok();
    });
    HookClient client;
    client.Post(server.Url("/a/b/307?q"), text("body"));
    client.Post(server.Url("/a/b/302?q"), text("body"));
    ASSERT_TRUE(client.WaitIdle(settle));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    const Request* kept = findTarget(requests, "/a/to?code=307");
    const Request* turned = findTarget(requests, "/a/to?code=302");
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(turned, nullptr);
    EXPECT_EQ(kept->method, "POST");
    EXPECT_EQ(kept->body, "body");
    EXPECT_EQ(turned->method, "GET");
    EXPECT_EQ(turned->Count("content-length"), 0);
    EXPECT_EQ(client.Stats().failed, 0u);
    // Four requests but two own writes: just the first request of each post is counted, not the
    // one that follows the redirect.
    EXPECT_EQ(client.Stats().ownWrites, 2u);
}

// Any proxy variable that could apply to an http:// hook leaves every post to libcurl, whose
// proxy rules then hold (here: a loopback hook still goes direct).
TEST(HookClient, AProxyInTheEnvironmentLeavesEveryPostToLibcurl) {
    for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy"}) {
        SCOPED_TRACE(variable);
        Server proxy;
        Server hook;
        // The variable has to be set before the client is made, and it stays set until the client
        // is gone.
        ScopedEnv env(variable, proxy.Url(""));
        HookClient client;
        client.Post(hook.Url("/direct"), text("x"));
        ASSERT_TRUE(client.WaitIdle(settle));
        EXPECT_EQ(hook.Requests().size(), 1u);
        EXPECT_TRUE(proxy.Requests().empty());
        // no_proxy alone names no proxy, it only lists exceptions, so the own writer may still
        // take the post. Each of the other three turns it off, even though this hook would bypass
        // the proxy anyway.
        EXPECT_EQ(client.Stats().ownWrites, std::string_view(variable) == "no_proxy" ? 1u : 0u);
    }
}

namespace {

// A hook receiver that answers its first request without end, as fast as the socket takes it,
// so the client's socket stays full: interim answers with long heads, a body of a length
// it never reaches, or a chunked body of 1-byte chunks without end. Stops when the client
// closes the connection (Ended), or after settle.
enum class Flood { Interim, Body, Chunks };

class Flooder {
public:
    explicit Flooder(Flood kind) {
        switch (kind) {
            case Flood::Interim:
                block_ = "HTTP/1.1 100 Continue\r\n";
                for (int i = 0; i < 5000; ++i) {
                    block_ += "a: b\r\n";
                }
                block_ += "\r\n";
                break;
            case Flood::Body:
                start_ = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
                block_.assign(std::size_t{1} << 20, 'z');
                break;
            case Flood::Chunks:
                start_ = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                for (int i = 0; i < 10000; ++i) {
                    block_ += "1\r\nz\r\n";
                }
                break;
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::terminate();
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Flooder() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string Url(std::string_view host) const {
        return "http://" + std::string(host) + ":" + std::to_string(port_) + "/flood";
    }
    bool WaitSending() const {
        return eventually([&] { return sending_.load(); });
    }
    bool Ended() const { return ended_.load(); }

private:
    void run() {
        pollfd p{listener_, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + settle;
        while (!stop_ && ::poll(&p, 1, 20) <= 0) {
        }
        if (stop_) {
            return;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            request.append(buf, static_cast<std::size_t>(n));
        }
        sending_ = true;
        bool sent = ::send(fd, start_.data(), start_.size(), MSG_NOSIGNAL) >= 0;
        while (sent && !stop_ && std::chrono::steady_clock::now() < deadline) {
            sent = ::send(fd, block_.data(), block_.size(), MSG_NOSIGNAL) >= 0;
        }
        ended_ = !sent;
        ::close(fd);
    }

    std::string start_, block_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false}, sending_{false}, ended_{false};
    std::thread thread_;
};

}  // namespace

// A receiver that keeps its socket full holds up no other hook, on either writer: the sound
// hook's texts arrive while the flooding POST still runs; the flood's POST then fails, at the
// bound of interim answers or chunks, or at its time limit. (libcurl refuses endless interim
// answers itself after a few hundred KiB of heads, so only its endless bodies are shown.)
// Endless chunks end at their bound, long before the time limit of those cases.
TEST(HookClient, AFloodingReceiverHoldsUpNoOtherHook) {
    struct Case {
        std::string_view name;
        std::string_view host;
        Flood kind;
    };
    const Case cases[] = {
        {"own writer, interim answers", "127.0.0.1", Flood::Interim},
        {"own writer, endless body", "127.0.0.1", Flood::Body},
        {"own writer, endless chunks", "127.0.0.1", Flood::Chunks},
        {"libcurl, endless body", "localhost", Flood::Body},
        {"libcurl, endless chunks", "localhost", Flood::Chunks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool chunks = c.kind == Flood::Chunks;
        Flooder flood(c.kind);
        Server sound;
        HookOptions options;
        options.totalTimeout = chunks ? 10min : 3s;
        HookClient client(options);
        client.Post(flood.Url(c.host), text("x"));
        ASSERT_TRUE(flood.WaitSending());
        for (int i = 0; i < 20; ++i) {
            client.Post(sound.Url("/sound"), text(std::to_string(i)));
        }
        ASSERT_TRUE(sound.WaitRequests(20, settle));
        if (!chunks) {
            EXPECT_FALSE(flood.Ended());
        }
        ASSERT_TRUE(client.WaitIdle(settle));
        EXPECT_TRUE(eventually([&] { return flood.Ended(); }));
        EXPECT_EQ(client.Stats().failedUndropped, 1u);
    }
}

// A redirect that leads back to this machine is followed only to the address and port the
// hook URL itself went to, on either writer and at every hop; elsewhere on this machine (the
// server's own management routes, another local service) the POST fails unsent.
TEST(HookClient, ARedirectBackToThisMachineIsFollowedOnlyToTheHookItself) {
    Server target;
    Server otherLoopback(hooktest::Handler([](const Request&) { return hooktest::Ok(); }),
                         "127.0.0.2", 0);
    const std::string targetUrl = target.Url("/channel/prepare");
    struct Case {
        std::string_view name;
        std::string_view host;  // of the hook URL: a literal address goes to the own writer
        std::string location;   // answered to /start; "" names the hook itself again
        std::vector<std::string> hookTargets;  // the last is "/again" when the redirect is followed
    };
    std::vector<Case> cases = {
        {"own writer, another port", "127.0.0.1", targetUrl, {"/start"}},
        {"own writer, the hook again", "127.0.0.1", "", {"/start", "/again"}},
        {"own writer, by name",
         "127.0.0.1",
         "http://localhost:" + std::to_string(target.Port()) + "/",
         {"/start"}},
        {"own writer, a hop further", "127.0.0.1", "/hop", {"/start", "/hop"}},
        {"libcurl, another port", "localhost", targetUrl, {"/start"}},
        {"libcurl, the hook again", "localhost", "", {"/start", "/again"}},
    };
    if (otherLoopback.Listening()) {
        cases.push_back({"own writer, another loopback address",
                         "127.0.0.1",
                         "http://127.0.0.2:" + std::to_string(otherLoopback.Port()) + "/",
                         {"/start"}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server* self = nullptr;
        Server hook([&](const Request& r) {
            if (r.target == "/start") {
                return hooktest::Redirect(307,
                                          c.location.empty() ? self->Url("/again") : c.location);
            }
            if (r.target == "/hop") {
                return hooktest::Redirect(307, targetUrl);
            }
            return hooktest::Ok();
        });
        self = &hook;
        HookClient client;
        const auto failed = c.hookTargets.back() == "/again" ? 0u : 1u;
        client.Post("http://" + std::string(c.host) + ":" + std::to_string(hook.Port()) + "/start",
                    text("x"));
        ASSERT_TRUE(client.WaitIdle(settle));
        std::vector<std::string> targets;
        for (const auto& r : hook.Requests()) {
            targets.push_back(r.target);
        }
        EXPECT_EQ(targets, c.hookTargets);
        EXPECT_EQ(client.Stats().failed, failed);
    }
    EXPECT_TRUE(target.Requests().empty());
    EXPECT_TRUE(otherLoopback.Requests().empty());
}

namespace {

constexpr std::string_view signingKey = "s3cret\x01key";

// The names of a request's header lines, in the order they came.
std::vector<std::string> headerNames(const Request& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) {
        names.push_back(h.first);
    }
    return names;
}

// Whether R carries a signature of the body it carries under signingKey, with a timestamp
// within [from, to].
testing::AssertionResult signedWithin(const Request& r, std::int64_t from, std::int64_t to) {
    const std::string stamp = r.Header("switchboard-timestamp");
    if (stamp.empty() || r.Count("switchboard-timestamp") != 1 ||
        r.Count("switchboard-signature") != 1) {
        return testing::AssertionFailure() << "not signed once: " << r.raw;
    }
    const std::int64_t seconds = std::stoll(stamp);
    if (seconds < from || seconds > to) {
        return testing::AssertionFailure()
               << "timestamp " << seconds << " outside " << from << " to " << to;
    }
    const auto lines = callback::SignatureHeaders(signingKey, seconds, r.body);
    if ("Switchboard-Signature: " + r.Header("switchboard-signature") != lines[1]) {
        return testing::AssertionFailure() << "wrong signature: " << r.raw;
    }
    return testing::AssertionSuccess();
}

// The request with its two signature values blanked, for comparing the bytes of two writers.
std::string withoutSignatureValues(std::string raw) {
    for (const std::string_view name : {"Switchboard-Timestamp: ", "Switchboard-Signature: "}) {
        const auto at = raw.find(name);
        if (at != std::string::npos) {
            const auto end = raw.find("\r\n", at);
            raw.replace(at + name.size(), end - at - name.size(), "*");
        }
    }
    return raw;
}

HookOptions signingOptions(bool ownWriter) {
    HookOptions options;
    options.ownWriter = ownWriter;
    options.signingKey = signingKey;
    return options;
}

TEST(HookClient, ASigningKeySignsEveryPostOfBothWritersAlike) {
    Server server;
    std::vector<std::string> raws;
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "own writer" : "libcurl");
        HookClient client(signingOptions(own));
        const std::int64_t before = callback::UnixSecondsNow();
        for (const char* body : {"hello", ""}) {
            client.Post(server.Url("/signed?x=1"), text(body));
            ASSERT_TRUE(client.WaitIdle(settle));
        }
        const std::int64_t after = callback::UnixSecondsNow();
        EXPECT_EQ(client.Stats().ownWrites, own ? 2u : 0u);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), raws.size() + 2);
        for (std::size_t i = raws.size(); i < requests.size(); ++i) {
            const Request& r = requests[i];
            EXPECT_TRUE(signedWithin(r, before, after));
            EXPECT_THAT(headerNames(r),
                        testing::ElementsAre("host", "user-agent", "accept-encoding",
                                             "switchboard-timestamp", "switchboard-signature",
                                             "content-length"));
            raws.push_back(withoutSignatureValues(r.raw));
        }
    }
    EXPECT_EQ(raws[0], raws[2]);
    EXPECT_EQ(raws[1], raws[3]);
}

// Each request of a redirect chain is signed anew over the body it carries, until the chain
// leaves the hook URL's scheme, host and port; from there on no request is signed, even one
// that comes back. Another host is the same server by another name (redirects to other
// addresses of this machine are not followed).
TEST(HookClient, RedirectsKeepTheSignatureOnlyOnTheHookUrlsOwnHost) {
    std::string byName;  // the server as http://localhost:PORT, set before the first post
    std::string byAddress;
    Server server([&](const Request& r) {
        const std::pair<std::string_view, Answer> redirects[] = {
            {"/same307", hooktest::Redirect(307, "/to307")},
            {"/same303", hooktest::Redirect(303, "/to303")},
            {"/away", hooktest::Redirect(307, byName + "/there")},
            {"/awayAndBack", hooktest::Redirect(308, byName + "/back")},
            {"/back", hooktest::Redirect(307, byAddress + "/home")},
        };
        for (const auto& [from, answer] : redirects) {
            if (r.target == from) {
                return answer;
            }
        }
        return hooktest::Ok();
    });
    byAddress = server.Url("");
    byName = byAddress;
    byName.replace(byName.find("127.0.0.1"), 9, "localhost");
    std::size_t seen = 0;
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "own writer first" : "libcurl");
        HookClient client(signingOptions(own));
        const std::int64_t before = callback::UnixSecondsNow();
        for (const char* path : {"/same307", "/same303", "/away", "/awayAndBack"}) {
            client.Post(server.Url(path), text("body"));
        }
        ASSERT_TRUE(client.WaitIdle(settle));
        const std::int64_t after = callback::UnixSecondsNow();
        EXPECT_EQ(client.Stats().failed, 0u);
        EXPECT_EQ(client.Stats().ownWrites, own ? 4u : 0u);
        const auto all = server.Requests();
        const std::vector<Request> mine(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        ASSERT_EQ(mine.size(), 9u);
        for (const char* path :
             {"/same307", "/to307", "/same303", "/to303", "/away", "/awayAndBack"}) {
            SCOPED_TRACE(path);
            const Request* r = findTarget(mine, path);
            ASSERT_NE(r, nullptr);
            EXPECT_TRUE(signedWithin(*r, before, after));
        }
        EXPECT_EQ(findTarget(mine, "/to303")->method, "GET");
        EXPECT_EQ(findTarget(mine, "/to307")->body, "body");
        for (const char* path : {"/there", "/back", "/home"}) {
            SCOPED_TRACE(path);
            const Request* r = findTarget(mine, path);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->body, "body");
            EXPECT_EQ(r->Count("switchboard-timestamp"), 0);
            EXPECT_EQ(r->Count("switchboard-signature"), 0);
        }
    }
}

// Posts of one order key go one at a time in the order of their calls; other keys and posts
// without a key go beside them.
TEST(HookClient, PostsOfOneOrderKeyGoOneAtATimeAndOtherKeysBesideThem) {
    Gate gate;
    std::mutex mutex;
    std::map<char, int> under;  // requests of a key (the body's first letter) being answered
    std::map<char, int> peak;
    const auto handler = [&](const Request& r) {
        const char key = r.body.empty() ? '-' : r.body[0];
        {
            std::lock_guard lock(mutex);
            peak[key] = std::max(peak[key], ++under[key]);
        }
        Answer a = r.body.ends_with("0") ? gate.Pass() : hooktest::Ok();
        std::this_thread::sleep_for(2ms);  // room for an overlap, were there one
        std::lock_guard lock(mutex);
        --under[key];
        return a;
    };
    // A host of its own for each key: a host whose first answer has not come back gets one
    // connection, so keys on one host would wait for each other's connection, not their order.
    Server a(handler), b(handler), c(handler);
    HookClient client;
    for (int i = 0; i < 5; ++i) {
        client.Post(a.Url("/a"), text("a" + std::to_string(i)), 1);
    }
    client.Post(b.Url("/b"), text("b0"), 2);
    client.Post(c.Url("/c"), text("c0"));
    ASSERT_TRUE(gate.WaitHeld(3));
    EXPECT_EQ(client.Stats().waitingInOrder, 4u);
    EXPECT_EQ(a.Requests().size() + b.Requests().size() + c.Requests().size(),
              0u);  // recorded when answered
    gate.Open();
    ASSERT_TRUE(client.WaitIdle(settle));
    std::vector<std::string> bodies;
    for (const auto& r : a.Requests()) {
        bodies.push_back(r.body);
    }
    EXPECT_THAT(bodies, testing::ElementsAre("a0", "a1", "a2", "a3", "a4"));
    EXPECT_EQ(peak['a'], 1);
    EXPECT_EQ(client.Stats().waitingInOrder, 0u);
    EXPECT_EQ(client.Stats().failed, 0u);
}

// The next post of a key goes when the one before ended, however it ended.
TEST(HookClient, TheNextPostOfAKeyGoesWhenTheOneBeforeEnded) {
    struct Case {
        std::string_view name;
        Answer first;
    };
    const Case cases[] = {
        {"answered", hooktest::Status(500)},
        {"reset", {"", Then::Reset}},
        {"timed out", {"", Then::Hang}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server([&](const Request& r) { return r.body == "1" ? c.first : hooktest::Ok(); });
        HookOptions options;
        options.totalTimeout = 1500ms;
        HookClient client(options);
        client.Post(server.Url("/k"), text("1"), 7);
        ASSERT_TRUE(server.WaitRequests(1, settle));
        // Taken later than the first, so its own limit is still running when the first's ends.
        std::this_thread::sleep_for(500ms);
        client.Post(server.Url("/k"), text("2"), 7);
        ASSERT_TRUE(client.WaitIdle(settle));
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].body, "2");
        EXPECT_EQ(client.Stats().answered2xx, 1u);
    }
}

// A post's limit runs from its call, waiting behind its key included: behind a silent hook
// the texts that waited out their limit are never sent.
TEST(HookClient, PostsThatWaitOutTheirLimitBehindTheirKeyAreNotSent) {
    Server silent([](const Request&) { return Answer{"", Then::Hang}; });
    HookOptions options;
    options.totalTimeout = 1000ms;
    HookClient client(options);
    for (int i = 0; i < 3; ++i) {
        client.Post(silent.Url("/k"), text(std::to_string(i)), 1);
    }
    ASSERT_TRUE(silent.WaitRequests(1, settle));
    EXPECT_EQ(client.Stats().waitingInOrder, 2u);
    ASSERT_TRUE(client.WaitIdle(settle));
    const auto stats = client.Stats();
    EXPECT_EQ(silent.Requests().size(), 1u);
    EXPECT_EQ(stats.finished, 3u);
    EXPECT_EQ(stats.answered2xx + stats.answeredOther, 0u);
    EXPECT_EQ(stats.waitingInOrder, 0u);
}

}  // namespace
