/*
 * Checks the HTTP helpers that turn text or plain values into other text or values, with no socket
 * or server involved. Many tests keep their rows in a local Case table and loop over it with
 * EXPECT checks and a trace, so a failing row is named and the later rows still run. The
 * HeadScreen tests carry state instead: Screen edits a buffer in place, Consumed reports bytes
 * that have left its front, and Restore puts names back into the parsed headers. The access log
 * tests share a fixture that pins the time zone and supplies one sample entry. Mode and time zone
 * live in the process environment, so the tests that touch them also put a known state back.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/accessLog.h"
#include "http/headRules.h"
#include "http/headScreen.h"
#include "http/mode.h"
#include "http/path.h"
#include "http/query.h"
#include "http/router.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// The result is rooted, has no empty or dot segments, and keeps a trailing slash if the input had
// one. The two final dot forms differ: "/a/." ends as "/a/", while "/a/b/.." ends as "/a" with no
// slash. Going up from the root stays at the root.
TEST(CleanPath, Table) {
    struct Case {
        std::string_view in, out;
    };
    // Trace of "a/../../b/./c/": "a" is taken as "/a", the first ".." drops it, the second has
    // nothing left to drop, "b" is added, "." is skipped, and "c" keeps its slash, giving "/b/c/".
    // Names such as "..." and "..b" merely start with dots and are ordinary segments.
    static constexpr Case Cases[] = {
        {"", "/"},
        {"/", "/"},
        {"abc", "/abc"},
        {"//", "/"},
        {"/channel//show", "/channel/show"},
        {"/channel/./x/../show", "/channel/show"},
        {"/a/b/", "/a/b/"},
        {"/a//b//", "/a/b/"},
        {"/a/.", "/a/"},
        {"/a/./", "/a/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/..", "/"},
        {"/../../a", "/a"},
        {"/a/..", "/"},
        {".", "/"},
        {"/./", "/"},
        {"a/../../b/./c/", "/b/c/"},
        {"/...", "/..."},
        {"/a/..b", "/a/..b"},
        // Paths that are clean already come back unchanged; these are one step away.
        {"/channel/subscribe/tok", "/channel/subscribe/tok"},
        {"/a/.x/", "/a/.x/"},
        {"/.", "/"},
        {"/a/b/.", "/a/b/"},
        {"/a/b/c/d/e/f/g/h/i/j//", "/a/b/c/d/e/f/g/h/i/j/"},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(CleanPath(c.in), c.out);
    }
}

// A malformed list is hidden by overwriting the header's name with as many '~' as it has letters.
// The head therefore keeps its length and its offsets, and the value stays where it was; the
// original name and the value are reported through HiddenLines.
TEST(HeadScreen, HidesOnlyMalformedConnectionLists) {
    struct Case {
        std::string_view name;
        std::string head, screened;
        // Expected in the order of the head; a folded value is given joined by one blank and
        // without outer blanks.
        std::vector<std::string> hidden;  // "name=value"
    };
    const std::string line = "GET /x HTTP/1.1\r\n";
    // A list counts as well formed when commas separate its tokens, and empty elements are
    // allowed, so ",a,," passes. A blank or a semicolon between tokens makes it malformed. Only
    // Connection and Proxy-Connection are judged: X-Connection with the same "a b" stays, and so
    // does a line that looks like a header but comes after the blank line that ends the head.
    const Case Cases[] = {
        {"well-formed lists",
         line + "Connection: keep-alive, Upgrade\r\nProxy-Connection: ,a,,\r\n\r\n",
         line + "Connection: keep-alive, Upgrade\r\nProxy-Connection: ,a,,\r\n\r\n",
         {}},
        {"blank between tokens",
         line + "Host: h\r\nConnection: Upgrade keep-alive\r\n\r\n",
         line + "Host: h\r\n~~~~~~~~~~: Upgrade keep-alive\r\n\r\n",
         {"Connection=Upgrade keep-alive"}},
        {"any letter case",
         line + "proxy-CONNECTION:a;b\r\n\r\n",
         line + "~~~~~~~~~~~~~~~~:a;b\r\n\r\n",
         {"proxy-CONNECTION=a;b"}},
        {"folded lines joined",
         line + "Connection: Upgrade\r\n\t keep-alive \r\n\r\n",
         line + "~~~~~~~~~~: Upgrade\r\n\t keep-alive \r\n\r\n",
         {"Connection=Upgrade keep-alive"}},
        {"other headers",
         line + "Content-Length: 1 2\r\nUpgrade: a b\r\nX-Connection: a b\r\n\r\n",
         line + "Content-Length: 1 2\r\nUpgrade: a b\r\nX-Connection: a b\r\n\r\n",
         {}},
        {"body after the head",
         line + "Content-Length: 17\r\n\r\nConnection: a b\r\n\r\n",
         line + "Content-Length: 17\r\n\r\nConnection: a b\r\n\r\n",
         {}},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        // Screen writes into the buffer it is given and remembers what it has seen, so a row needs
        // its own copy of the head and its own HeadScreen.
        std::string data = c.head;
        HeadScreen screen;
        screen.Screen(data.data(), data.size());
        EXPECT_EQ(data, c.screened);
        std::vector<std::string> hidden;
        for (const auto& h : screen.HiddenLines()) {
            hidden.push_back(h.name + "=" + h.value);
        }
        EXPECT_EQ(hidden, c.hidden);
    }
}

TEST(HeadScreen, ReadsALineOnlyOnceItsFoldingIsKnownAndRestoresNames) {
    std::string data = "GET /x HTTP/1.1\r\nConnection: a\r\n b\r\nHost: h\r\n\r\n";
    // The first call ends right after "Connection: a\r\n", at byte 32. At that point the line
    // looks complete, but a next line that starts with a blank would still belong to it.
    const std::size_t folded = data.find(" b");
    HeadScreen screen;
    // "a" alone is well formed; what follows the line decides.
    screen.Screen(data.data(), folded);
    // Nothing may be decided yet: judging "a" now would pass the line, and the later " b" would
    // turn it into the malformed "a b" unnoticed.
    EXPECT_TRUE(screen.HiddenLines().empty());
    // The parser took the request line meanwhile.
    const std::size_t requestLine = data.find("Connection");
    // The request line is 17 bytes long, and the next call passes a pointer to "Connection".
    // Without this call the screen would go on counting from the old front of the buffer and
    // misplace its position by those 17 bytes.
    screen.Consumed(requestLine);
    screen.Screen(data.data() + requestLine, data.size() - requestLine);
    EXPECT_EQ(data, "GET /x HTTP/1.1\r\n~~~~~~~~~~: a\r\n b\r\nHost: h\r\n\r\n");

    // The headers as a parser would report them from the screened bytes, with the fold already
    // joined. Restore changes the name of the hidden line and leaves Host alone.
    std::vector<std::pair<std::string, std::string>> headers{{"~~~~~~~~~~", "a b"}, {"Host", "h"}};
    screen.Restore(headers);
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"Connection", "a b"},
                                                                         {"Host", "h"}}));
}

// A head of 64 KiB, mostly screened lines, arriving whole, in small reads and a byte a read:
// the work per byte stays bounded and every name comes back at its own place, a line the
// client itself named with '~' included.
TEST(HeadScreen, WorkIsLinearInTheHeadHoweverItArrives) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    std::string head = "GET /x HTTP/1.1\r\n";
    Headers parsed, want;  // as the parser reads the screened head, and after the restore
    // Extends the raw head and both header lists together, so the same index means the same line
    // in all three. The lists differ only where a name is expected to be masked.
    const auto add = [&](std::string name, std::string value, bool screened) {
        head += name + ": " + value + "\r\n";
        std::string seen = screened ? std::string(name.size(), '~') : name;
        parsed.emplace_back(seen, value);
        want.emplace_back(name, value);
    };
    // This name equals the mask of "Connection", ten '~', and its value equals that of the hidden
    // lines too. A restore that looked only at name and value would rename this line, so it has to
    // go by position.
    add("~~~~~~~~~~", "a b", false);
    // A pass adds 25 bytes, 8 for the X line and 17 for the Connection line. Alternating them puts
    // a line that must stay between two that must be restored.
    while (head.size() < 64 * 1024 - 64) {
        add("X", "a b", false);
        add("Connection", "a b", true);
    }
    // A long line is the costly case for byte-by-byte arrival: starting over at the line's first
    // byte on each call would take about 2 million steps for these 2000 bytes, far above the bound
    // of about 200,000 checked below.
    add("X-Long", std::string(2000, 'v'), false);
    head += "\r\n";
    // The first '~' line and X-Long stand outside the loop, so two entries are taken off; half of
    // the remaining ones are Connection lines.
    const std::size_t hiddenCount = (parsed.size() - 2) / 2;

    for (std::size_t piece : {head.size(), std::size_t{1460}, std::size_t{7}, std::size_t{1}}) {
        SCOPED_TRACE(piece);
        std::string data = head;
        HeadScreen screen;
        // The bytes come in pieces; the parser takes nothing until the head is whole.
        for (std::size_t arrived = 0; arrived < data.size();) {
            // The last piece may be shorter than the others. The call passes the buffer from its
            // start each time, because nothing has been consumed, so the screen itself has to
            // remember how far it has read.
            arrived = std::min(data.size(), arrived + piece);
            screen.Screen(data.data(), arrived);
        }
        // Stops here on a wrong count, since the exact cost of the restore below is stated in
        // terms of it.
        ASSERT_EQ(screen.HiddenLines().size(), hiddenCount);
        const std::size_t screenWork = screen.Work();
        // The limit is three units of work per byte of the head, whatever the piece size. The
        // total is saved first so that the restore's share can be measured separately.
        EXPECT_LE(screenWork, 3 * head.size());
        Headers headers = parsed;
        screen.Restore(headers);
        // Restoring costs one unit per hidden line and does not depend on how many headers were
        // parsed, which rules out a search through the list for each hidden name.
        EXPECT_EQ(screen.Work() - screenWork, hiddenCount);
        EXPECT_EQ(headers, want);
    }
}

// RefusedHead returns the status to answer with, or 0 when neither the Host lines nor the transfer
// codings give a reason to refuse.
TEST(RefusedHead, HostLinesAndTransferCodings) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view name;
        Headers headers;
        int status;
    };
    // Host lines are counted whatever their values, so two equal ones are refused as well.
    // Transfer-Encoding lines are read as one list in order: "gzip" and then "chunked" on two
    // lines give 501, just like "gzip, chunked" on one. The list must end in a single "chunked"
    // without parameters, otherwise the answer is 400. The last row fixes the order of the checks:
    // the doubled Host gives 400 before the coding could give 501.
    const Case Cases[] = {
        {"one host", {{"Host", "a"}}, 0},
        {"no host", {}, 0},
        {"two hosts", {{"Host", "127.0.0.1"}, {"hOsT", "evil.example"}}, 400},
        {"two equal hosts", {{"Host", "a"}, {"Host", "a"}}, 400},
        {"chunked", {{"Transfer-Encoding", "chunked"}}, 0},
        {"any case, blanks, empty elements", {{"transfer-encoding", " , Chunked ,"}}, 0},
        {"not a coding of ours", {{"Transfer-Encoding", "xchunked"}}, 400},
        {"identity", {{"Transfer-Encoding", "identity"}}, 400},
        {"gzip alone", {{"Transfer-Encoding", "gzip"}}, 400},
        {"empty", {{"Transfer-Encoding", ""}}, 400},
        {"chunked not last", {{"Transfer-Encoding", "chunked, identity"}}, 400},
        {"chunked twice", {{"Transfer-Encoding", "chunked, chunked"}}, 400},
        {"chunked twice on two lines",
         {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
         400},
        {"chunked with a parameter", {{"Transfer-Encoding", "chunked;x=1"}}, 400},
        {"gzip before chunked", {{"Transfer-Encoding", "gzip, chunked"}}, 501},
        {"gzip before chunked on two lines",
         {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
         501},
        {"two hosts before a coding",
         {{"Host", "a"}, {"Host", "b"}, {"Transfer-Encoding", "gzip, chunked"}},
         400},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RefusedHead(c.headers), c.status);
    }
}

// In a path '+' is an ordinary character, unlike in the query table below. Hex digits may be in
// either case, and "%2F" becomes a real slash, so a decoded path can hold more segments than the
// raw one.
TEST(DecodePath, DecodesEscapesAndRejectsMalformedOnes) {
    EXPECT_EQ(DecodePath("/a%2Fb%20c+d"), "/a/b c+d");
    EXPECT_EQ(DecodePath("/%e2%82%AC"), "/\xe2\x82\xac");
    // A '%' needs two hex digits after it. One bad escape rejects the path as a whole, and no
    // partly decoded text is returned.
    for (std::string_view bad : {"/%", "/%2", "/%zz", "/%g0", "/a%2"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(DecodePath(bad), std::nullopt);
    }
}

TEST(Query, Table) {
    struct Case {
        std::string_view name, query, key;
        // nullopt means that no usable pair has the key; an empty text means that the key is there
        // with nothing after it.
        std::optional<std::string_view> want;
    };
    // Pairs end at '&' or ';', a name ends at the first '=', and both sides are decoded before
    // use, so "se%61rch" matches "search". A pair that cannot be decoded is skipped and the search
    // goes on: "search=%zz&search=ok" gives "ok" although the first usable value normally wins.
    static const Case Cases[] = {
        {"absent", "a=1", "search", std::nullopt},
        {"empty query", "", "search", std::nullopt},
        {"empty value", "search=", "search", ""},
        {"name only", "search", "search", ""},
        {"first wins", "search=a&search=b", "search", "a"},
        {"semicolon splits", "x=1;search=b", "search", "b"},
        {"plus is blank", "search=a+b", "search", "a b"},
        {"escaped plus", "search=a%2Bb", "search", "a+b"},
        {"escaped name", "se%61rch=v", "search", "v"},
        {"malformed value dropped", "search=%zz&search=ok", "search", "ok"},
        {"malformed only", "search=%", "search", std::nullopt},
        {"malformed name dropped", "search%=x", "search%", std::nullopt},
        {"equals in value", "search=a=b", "search", "a=b"},
        {"empty pairs", "&&;search=x&", "search", "x"},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> got = QueryValue(c.query, c.key);
        // Presence is compared by itself first, so a row where only one side has a value fails
        // here and the dereference below is not reached.
        EXPECT_EQ(got.has_value(), c.want.has_value());
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want);
        }
    }
}

TEST(FormatLatency, Table) {
    struct Case {
        std::chrono::nanoseconds in;
        std::string_view out;
    };
    // Below one minute the largest fitting unit is used and trailing zeros of the fraction are
    // dropped: 123456 ns is 123.456 µs, and 1500 µs is 1.5ms. From 60 seconds on, the fraction is
    // cut and not rounded: 75400 ms gives 1m15s, and 3605.999 s still gives 1h0m5s. Minutes are
    // shown even when they are zero once there are hours.
    static const Case Cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1µs"},
        {123456ns, "123.456µs"},
        {1500us, "1.5ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1000123us, "1.000123s"},
        {59s + 1ns, "59.000000001s"},
        {60s, "1m0s"},
        {75400ms, "1m15s"},
        {151s, "2m31s"},
        {3605s, "1h0m5s"},
        {3605s + 999ms, "1h0m5s"},
        {-1500us, "-1.5ms"},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(FormatLatency(c.in), c.out);
    }
}

TEST(Redirect, TargetTable) {
    struct Case {
        std::string_view name, path, prefix, query, from, location;
    };
    // The source path is the cleaned prefix, a slash and the raw path, so "/api/" and
    // "/channel/show/" give "/api///channel/show/". The target toggles the final slash as received
    // and then cleans: "/channel/show/." does not end in a slash, gets one, and becomes
    // "/channel/show/". Cleaning also keeps the target from starting with two slashes, which a
    // client would read as a host name.
    static constexpr Case Cases[] = {
        {"strip", "/channel/show/", "", "", "/channel/show/", "/channel/show"},
        {"query kept", "/channel/show/abc/", "", "x=1", "/channel/show/abc/",
         "/channel/show/abc?x=1"},
        {"uncleaned", "/channel//show/", "", "", "/channel//show/", "/channel/show"},
        {"final dot appends", "/channel/show/.", "", "", "/channel/show/.", "/channel/show/"},
        {"prefix", "/channel/show/", "/api/", "", "/api///channel/show/", "/api/channel/show"},
        {"prefix cleaned", "/x/", "//evil.com/../a", "", "/a//x/", "/a/x"},
        {"CR LF escaped", "/s/\r\nSet-Cookie: a/", "", "", "/s/\r\nSet-Cookie: a/",
         "/s/%0D%0ASet-Cookie:%20a"},
        {"percent and question mark escaped", "/s/100%?/", "", "", "/s/100%?/", "/s/100%25%3F"},
        {"high bytes and backslash", "/s/\xc3\xa9\\/", "", "a b", "/s/\xc3\xa9\\/",
         "/s/%C3%A9%5C?a%20b"},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        RedirectTarget t = BuildRedirectTarget(c.path, c.prefix, c.query);
        // The source keeps its raw bytes; only the target is escaped. CR and LF become %0D and %0A
        // there, so a path cannot begin a new header line, and '?' becomes %3F, so it cannot begin
        // the query.
        EXPECT_EQ(t.from, c.from);
        EXPECT_EQ(t.location, c.location);
    }
}

TEST(MaskPath, TokenSegmentsUnderTheFixedPartOfAPattern) {
    // Only parameters with these names are hidden; others, such as ":name", show the text
    // received.
    const std::vector<std::string> masked{"publisherToken", "subscriberToken"};
    struct Case {
        std::string_view name;
        std::string_view path;
        std::string_view pattern;
        std::optional<std::string_view> shown;
    };
    // In "/u/bob/s3cret/x" the pattern walks past "u" and lets "bob" stand for ":name", then puts
    // ":publisherToken" in place of "s3cret" and copies the rest. There is no result when the path
    // ends before the token, when its segment is empty or when a literal differs. Literals are
    // compared without regard to letter case, although the router does distinguish it, so a token
    // is masked even in a path that no route accepts.
    const Case cases[] = {
        {"whole match", "/channel/publish/s3cret", "/channel/publish/:publisherToken",
         "/channel/publish/:publisherToken"},
        {"trailing slash kept", "/channel/show/s3cret/", "/channel/show/:publisherToken",
         "/channel/show/:publisherToken/"},
        {"later segments as received", "/channel/subscribe/s3cret/x/y",
         "/channel/subscribe/:subscriberToken", "/channel/subscribe/:subscriberToken/x/y"},
        {"prefix alone has no token", "/channel/show", "/channel/show/:publisherToken", {}},
        {"empty token segment", "/channel/show/", "/channel/show/:publisherToken", {}},
        {"other literal", "/channel/shows/s3cret", "/channel/show/:publisherToken", {}},
        {"fixed part in other letter cases", "/CHANNEL/Show/s3cret/X",
         "/channel/show/:publisherToken", "/CHANNEL/Show/:publisherToken/X"},
        {"unmasked parameter before the token", "/u/bob/s3cret/x", "/u/:name/:publisherToken",
         "/u/bob/:publisherToken/x"},
        {"pattern without masked parameter", "/user/bob/x", "/user/:name/x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> shown = MaskPath(c.path, c.pattern, masked);
        EXPECT_EQ(shown, c.shown ? std::optional<std::string>(*c.shown) : std::nullopt);
    }
}

TEST(Router, LiteralsWinAndParametersNeedASegment) {
    // The third field of the routes stays empty because the rows identify a match by its pattern
    // alone.
    Router router;
    router.Add({"GET", "/channel/show", {}});
    router.Add({"GET", "/channel/show/:publisherToken", {}});
    router.Add({"GET", "/a/:x/c", {}});
    router.Add({"GET", "/a/b/d", {}});
    router.Add({"GET", "/", {}});
    struct Case {
        std::string_view path;
        std::string_view pattern;  // empty: no match
        std::string_view param;
    };
    // A parameter takes exactly one segment, and that segment must not be empty: "/channel/show/"
    // and "/channel/show/a/b" both match nothing. Literals are case-sensitive here.
    static constexpr Case Cases[] = {
        {"/channel/show", "/channel/show", ""},
        {"/channel/show/abc", "/channel/show/:publisherToken", "abc"},
        {"/channel/show/", "", ""},
        {"/channel/show/a/b", "", ""},
        {"/Channel/show", "", ""},
        {"/a/b/c", "/a/:x/c", "b"},  // the literal "b" leads nowhere: back to the parameter
        {"/a/b/d", "/a/b/d", ""},
        {"/", "/", ""},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.path);
        Params params;
        const Route* r = router.Match("GET", c.path, params);
        EXPECT_EQ(r ? std::string_view(r->pattern) : std::string_view(), c.pattern);
        EXPECT_EQ(params.empty() ? std::string_view() : std::string_view(params[0].second),
                  c.param);
    }
    Params params;
    EXPECT_EQ(router.Match("POST", "/channel/show", params), nullptr);
    EXPECT_FALSE(router.HasMethod("POST"));
    // A pattern may be added once per method. The second call differs only in the parameter's
    // name, but it would match the same paths as ":publisherToken", so it is refused too.
    EXPECT_THROW(router.Add({"GET", "/channel/show", {}}), std::invalid_argument);
    EXPECT_THROW(router.Add({"GET", "/channel/show/:other", {}}), std::invalid_argument);
}

// The text and JSON lines print local time, so the zone is set to UTC for the test and put back
// afterwards.
class AccessLine : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because the pointer from getenv may no longer be valid after setenv.
        // nullopt records that the variable was not set, which is different from an empty value.
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps the zone it has parsed; tzset makes it read TZ again after the
        // change.
        tzset();
    }
    static AccessLogEntry example() {
        AccessLogEntry e;
        e.end = std::chrono::system_clock::from_time_t(1556719439);  // 2019-05-01 14:03:59 UTC
        e.latency = 123456ns;
        e.status = 404;
        e.clientIp = "127.0.0.1";
        e.method = "GET";
        e.path = "/channel/x";
        return e;
    }

private:
    std::optional<std::string> savedTz_;
};

TEST_F(AccessLine, LayoutWithoutColour) {
    // The latency takes 13 characters with 'µ' counted as one, although it is two bytes in UTF-8.
    // The address is aligned right in 15 characters, and the method is aligned left in 7, followed
    // by two blanks.
    EXPECT_EQ(FormatAccessLine(example(), false),
              "[SWITCHBOARD] 2019/05/01 - 14:03:59 | 404 |     123.456µs |       127.0.0.1 | "
              "GET      /channel/x\n");
    // Texts longer than their column are written in full and push the rest of the line to the
    // right. Errors follow on lines of their own, numbered from 01.
    AccessLogEntry e = example();
    e.method = "OPTIONS_LONG";
    e.clientIp = "2001:db8::1234:5678:9abc";
    e.errors = {"write: broken pipe", "second"};
    EXPECT_EQ(FormatAccessLine(e, false),
              "[SWITCHBOARD] 2019/05/01 - 14:03:59 | 404 |     123.456µs | "
              "2001:db8::1234:5678:9abc | OPTIONS_LONG  /channel/x\n"
              "Error #01: write: broken pipe\nError #02: second\n");
}

// The JSON form names the line's fields; texts go through the JSON writer, so a path with bytes
// that are not UTF-8 or with control bytes stays one line.
TEST_F(AccessLine, JsonForm) {
    AccessLogEntry e = example();
    EXPECT_EQ(FormatAccessJson(e),
              R"({"log":"access","time":"2019-05-01T14:03:59.000+00:00","status":404,)"
              R"("latency":"123.456µs","latency_ns":123456,"client_ip":"127.0.0.1","method":"GET",)"
              R"("path":"/channel/x","errors":[]})"
              "\n");
    e.path = std::string("/a\"\n\xff?q=<1>");
    e.errors = {"write: broken pipe", "second"};
    EXPECT_EQ(FormatAccessJson(e),
              R"({"log":"access","time":"2019-05-01T14:03:59.000+00:00","status":404,)"
              R"("latency":"123.456µs","latency_ns":123456,"client_ip":"127.0.0.1","method":"GET",)"
              R"("path":"/a\"\n\ufffd?q=\u003c1\u003e","errors":["write: broken pipe","second"]})"
              "\n");
    // The message ends in a parenthesis followed by a quote, which would close a plain raw literal
    // early; hence the delimiter j on the second piece.
    EXPECT_EQ(FormatDebugJson(e.end, "GET    /x --> h (3 handlers)"),
              R"({"log":"debug","time":"2019-05-01T14:03:59.000+00:00",)"
              R"j("message":"GET    /x --\u003e h (3 handlers)"})j"
              "\n");
}

TEST_F(AccessLine, Colours) {
    AccessLogEntry e = example();
    e.status = 201;
    e.method = "POST";
    // With colour, the blanks around status and method lie inside the coloured field, and a reset
    // follows it. Here the status has a green background and the method a cyan one.
    EXPECT_EQ(FormatAccessLine(e, true),
              "[SWITCHBOARD] 2019/05/01 - 14:03:59 |\x1b[97;42m 201 \x1b[0m|     123.456µs |  "
              "     127.0.0.1 |\x1b[97;46m POST    \x1b[0m /channel/x\n");
    // A 500 is shown on red. A method without a colour of its own gets the reset sequence in the
    // place of a colour, so the layout stays the same.
    e.status = 500;
    e.method = "BREW";
    std::string line = FormatAccessLine(e, true);
    EXPECT_NE(line.find("|\x1b[97;41m 500 \x1b[0m|"), std::string::npos) << line;
    EXPECT_NE(line.find("|\x1b[0m BREW    \x1b[0m /"), std::string::npos) << line;
}

TEST(ClientIp, ForwardingHeadersFirst) {
    // The first two arguments are header values, the third is the address to fall back on. Only
    // the first element of the list counts: in the second call it is empty, so the next header is
    // used and not 10.0.0.2.
    EXPECT_EQ(ClientIp(" 10.0.0.1 , 10.0.0.2", "10.9.9.9", "127.0.0.1"), "10.0.0.1");
    EXPECT_EQ(ClientIp(" , 10.0.0.2", " 10.9.9.9 ", "127.0.0.1"), "10.9.9.9");
    EXPECT_EQ(ClientIp("", "", "::1"), "::1");
}

TEST(Mode, ParseTable) {
    // A null pointer is what getenv returns for an unset variable, and it means the default just
    // as an empty text does. Names must match exactly, including letter case.
    EXPECT_EQ(ParseMode(nullptr), Mode::Debug);
    EXPECT_EQ(ParseMode(""), Mode::Debug);
    EXPECT_EQ(ParseMode("debug"), Mode::Debug);
    EXPECT_EQ(ParseMode("release"), Mode::Release);
    EXPECT_EQ(ParseMode("test"), Mode::Test);
    EXPECT_EQ(ParseMode("Release"), std::nullopt);
    EXPECT_EQ(ParseMode("prod"), std::nullopt);
}

TEST(Mode, InitReportsAnUnknownValue) {
    setenv("SWITCHBOARD_MODE", "prod", 1);
    // InitMode reads the variable on each call and returns an error text, empty on success. The
    // text must contain the rejected value.
    std::string error = InitMode();
    EXPECT_NE(error.find("prod"), std::string::npos) << error;
    setenv("SWITCHBOARD_MODE", "release", 1);
    EXPECT_EQ(InitMode(), "");
    EXPECT_EQ(CurrentMode(), Mode::Release);
    // Unsetting the variable checks the default and also leaves the process in Debug mode for the
    // tests that run after this one.
    unsetenv("SWITCHBOARD_MODE");
    EXPECT_EQ(InitMode(), "");
    EXPECT_EQ(CurrentMode(), Mode::Debug);
}

}  // namespace
}  // namespace http
