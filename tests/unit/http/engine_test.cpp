#include "http/engine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/context.h"
#include "http/takenConnection.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// An in-memory file standing in for stdout or stderr.
class Capture {
public:
    // The memory file has no path and disappears with its last descriptor, so nothing needs
    // cleaning up.
    Capture() : fd_(memfd_create("capture", 0)) {}
    ~Capture() { ::close(fd_); }
    int Fd() const { return fd_; }
    // Reads from offset 0 with pread, which leaves the descriptor's own offset alone. The engine
    // writes through the same descriptor, so moving the offset would make its next line overwrite
    // earlier ones. The result is a snapshot of the size fstat saw.
    std::string Text() const {
        struct stat st {};
        fstat(fd_, &st);
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        ssize_t n = pread(fd_, text.data(), text.size(), 0);
        text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return text;
    }
    // Lines that begin with the given text.
    std::vector<std::string> Lines(std::string_view prefix) const {
        std::vector<std::string> lines;
        std::string text = Text();
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            // For a last line without a line break, end is npos and the count is larger than what
            // is left, so substr takes the remainder; pos then jumps to the end and the loop
            // stops.
            std::string line = text.substr(pos, end - pos);
            if (line.starts_with(prefix)) {
                lines.push_back(line);
            }
            pos = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

private:
    int fd_;
};

// A Reply whose status is still 0 means that no complete head arrived, because the stream ended or
// the wait ran out.
struct Reply {
    int status = 0;
    // A repeated header overwrites the earlier one, so only its last value is kept.
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string head;
    std::string body;
    bool Has(const std::string& name) const { return headers.contains(name); }
};

// A blocking loopback client with a bounded wait on every read.
class Client {
public:
    // receiveBuffer: a small receive buffer for a client that does not read.
    explicit Client(std::uint16_t port, int receiveBuffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Ten seconds at most for a read, so a server that stays silent fails the test and does
        // not hang it.
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Set before connect, because the size of the receive buffer influences the window scaling
        // agreed on while connecting.
        if (receiveBuffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    ~Client() { Close(); }
    int Fd() const { return fd_; }
    // Can be called again, as the destructor does after an explicit call: -1 marks the descriptor
    // as given up.
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void Send(std::string_view data) {
        while (!data.empty()) {
            // The server may already have closed its side. MSG_NOSIGNAL turns the SIGPIPE that
            // would end the whole test program into an error return.
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            // A failed send is not reported here; it shows in the answer the test reads next.
            if (n <= 0) {
                return;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads one answer; headOnly for a HEAD request or an interim answer.
    Reply Read(bool headOnly = false) {
        // Takes exactly one answer out of buf_ and leaves the bytes after it, so that pipelined
        // answers can be read one by one.
        Reply r;
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                return r;
            }
        }
        r.head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        // The code follows "HTTP/1.1 ", which is nine characters long.
        r.status = std::stoi(r.head.substr(9, 3));
        std::size_t pos = r.head.find("\r\n") + 2;
        // end is where the last header's line break begins, so after that header pos is end + 2
        // and the loop stops. In "HTTP/1.1 100 Continue" with no headers, end is 21 and pos starts
        // at 23, so it never runs.
        while (pos < end) {
            std::size_t eol = r.head.find("\r\n", pos);
            std::string line = r.head.substr(pos, eol - pos);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            // Skips the colon and the blank after it; the minimum keeps the start within the line
            // when the value is empty.
            r.headers[name] = line.substr(std::min(colon + 2, line.size()));
            pos = eol + 2;
        }
        // An answer to HEAD states the length of a body that is not sent, so waiting for that many
        // bytes would only run into the timeout. Without the header the length is 0 and whatever
        // follows stays in buf_.
        std::size_t length =
            r.Has("content-length") && !headOnly ? std::stoul(r.headers["content-length"]) : 0;
        // If the stream ends early, the body is simply shorter than announced and the comparison
        // in the test fails.
        while (buf_.size() < length && fill()) {
        }
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return r;
    }
    Reply Exchange(std::string_view request, bool headOnly = false) {
        Send(request);
        return Read(headOnly);
    }
    // True when the server closed the connection with nothing more to read (not when the read
    // only timed out).
    bool ClosedByServer() { return buf_.empty() && !fill() && !timedOut_; }
    // Collects everything up to the close or the timeout, for answers that state no length, and
    // leaves buf_ empty.
    std::string Rest() {
        while (fill()) {
        }
        return std::exchange(buf_, {});
    }

private:
    bool fill() {
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Looked at straight after recv, before another call can change errno. It separates a wait
        // that ran out from a close (0) and from a reset, both of which count as closed by the
        // server.
        timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (n <= 0) {
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::string buf_;
    bool timedOut_ = false;
};

// extra must hold whole header lines, each with its own line break; the last one added here ends
// the head.
std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) +
           "\r\n";
}

constexpr std::string_view NotFound = R"({"type":"ERR","message":"Endpoint not found"})";

// Handlers of the test routes: plain coroutines over the context.
net::awaitable<void> answerAll(Context& ctx) {
    co_await ctx.JSON(200, R"("all")");
}

// The part after the bar shows that an unknown parameter reads as empty text: the token abc gives
// "abc|".
net::awaitable<void> answerParam(Context& ctx) {
    std::string token(ctx.Param("publisherToken"));
    co_await ctx.JSON(200, "\"" + token + "|" + std::string(ctx.Param("nothing")) + "\"");
}

// The length is that of the whole body, while at most 16 bytes of it are echoed.
net::awaitable<void> echoBody(Context& ctx) {
    std::string body = ctx.TakeBody();
    co_await ctx.Write("len=" + std::to_string(body.size()) + " " + body.substr(0, 16));
}

// Writes nothing at all, which the engine has to turn into an empty 200 answer.
net::awaitable<void> quiet(Context&) {
    co_return;
}

net::awaitable<void> echoHeaders(Context& ctx) {
    std::string text;
    for (const auto& [name, value] : ctx.Headers()) {
        text += name + ": " + value + "\n";
    }
    co_await ctx.Write(std::move(text));
}

net::awaitable<void> fault(Context&) {
    throw std::runtime_error("handler went wrong");
    // Never reached, but it makes the function a coroutine. Without it the exception would be
    // thrown by the call itself and not when the chain awaits the handler.
    co_return;
}

net::awaitable<void> query(Context& ctx) {
    co_await ctx.Write(ctx.Query("search", ".+") + "|" + ctx.Host() + "|" + ctx.RemoteIp());
}

// The shift gives 32 MiB, more than the socket buffers are expected to hold, so the write cannot
// finish while the client does not read.
net::awaitable<void> bigBody(Context& ctx) {
    co_await ctx.Write(std::string(32 << 20, 'x'));
}

// The type is set before JSON is called, and it has to win over the one JSON would add.
net::awaitable<void> ownType(Context& ctx) {
    ctx.SetHeader("Content-Type", "application/problem+json");
    co_await ctx.JSON(200, "{}");
}

// A 204 answer has no body, so the text given here must not reach the connection.
net::awaitable<void> noContent(Context& ctx) {
    co_await ctx.JSON(204, "{\"dropped\":1}");
}

// Records the status-setting rules as the handler sees them.
std::mutex statusMutex;
// Filled on a loop's thread and read on the test's thread, hence the mutex above.
std::vector<int> statusSeen;

// The expected list is 200, 200, 201, 0, 1, 500. Setting 0 or -5 leaves the default 200, while 201
// is accepted. Written goes from 0 to 1 through the JSON call, which sends 202. The later 500 can
// no longer reach the client but still changes what StatusCode returns.
net::awaitable<void> statusRules(Context& ctx) {
    std::vector<int> seen;
    ctx.Status(0);
    seen.push_back(ctx.StatusCode());
    ctx.Status(-5);
    seen.push_back(ctx.StatusCode());
    ctx.Status(201);
    seen.push_back(ctx.StatusCode());
    seen.push_back(ctx.Written());
    co_await ctx.JSON(202, "{}");
    seen.push_back(ctx.Written());
    ctx.Status(500);
    seen.push_back(ctx.StatusCode());
    // Locked only after the last co_await, so the mutex is never held while the coroutine is
    // suspended.
    std::lock_guard lock(statusMutex);
    statusSeen = seen;
}

// After TakeConnection the socket belongs to the handler, which must write the status line itself.
// The reply states no length; the client reads until the socket closes, which happens when taken
// is destroyed at the end of the coroutine.
net::awaitable<void> takeOver(Context& ctx) {
    TakenConnection taken = ctx.TakeConnection();
    auto end = [](const net::ip::tcp::endpoint& e) {
        return e.address().to_string() + " " + std::to_string(e.port());
    };
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nX-Local: " + end(taken.local) +
                        "\r\nX-Remote: " + end(taken.remote) + "\r\n\r\nleftover=" + taken.leftover;
    // as_tuple hands back a failed write as a value, so it does not throw out of the handler.
    auto [ec, n] = co_await net::async_write(taken.socket, net::buffer(reply),
                                             net::as_tuple(net::use_awaitable));
    (void)ec;
    (void)n;
    // A write after the take-over is no answer of the engine's.
    co_await ctx.Write("must not be sent");
}

// Counts layer runs to show that a layer calling Next runs the rest only once.
std::atomic<int> layerRuns{0};
// Counts after Next has come back, so a chain that ends in an exception is not counted. In
// AccessLogLines two requests reach a route of the channel group, one under publish and one under
// show, and the count is 2.
net::awaitable<void> countingLayer(Context& ctx) {
    co_await ctx.Next();
    ++layerRuns;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { Start(Mode::Debug); }
    void TearDown() override { Stop(); }

    void Start(Mode mode, ConnectionLimits limits = {}, tls::Context tls = nullptr) {
        layerRuns = 0;
        engine_ = std::make_unique<Engine>(
            EngineOptions{mode, out_.Fd(), err_.Fd(), limits, false, std::move(tls)});
        Engine& e = *engine_;
        e.SetMaskedParams({"publisherToken", "subscriberToken"});
        e.Use(e.AccessLogLayer());
        e.Use(e.RecoveryLayer());
        RouterGroup ws = e.Group("channel/subscribe");
        ws.GET(":subscriberToken", {"test.takeOver", takeOver});
        RouterGroup channel = e.Group("channel");
        channel.Use({"test.counting", countingLayer});
        channel.POST("prepare", {"test.echoBody", echoBody});
        RouterGroup show = channel.Group("show");
        show.GET("", {"test.answerAll", answerAll});
        show.GET(":publisherToken", {"test.answerParam", answerParam});
        RouterGroup publish = channel.Group("publish");
        publish.POST(":publisherToken", {"test.echoBody", echoBody});
        publish.DELETE(":publisherToken", {"test.quiet", quiet});
        e.GET("/quiet", {"test.quiet", quiet});
        e.GET("/fault/:publisherToken", {"test.fault", fault});
        e.GET("/query", {"test.query", query});
        e.GET("/big", {"test.bigBody", bigBody});
        e.GET("/own-type", {"test.ownType", ownType});
        e.GET("/no-content", {"test.noContent", noContent});
        e.GET("/status", {"test.statusRules", statusRules});
        e.GET("/headers", {"test.echoHeaders", echoHeaders});
        ASSERT_EQ(e.Listen(":0"), "");
        port_ = e.Port();
        server_ = std::thread([this] { served_ = engine_->Serve(loops_); });
    }
    void Stop() {
        for (std::size_t i = 0; i < loops_.Count(); ++i) {
            loops_.At(i).stop();
        }
        if (server_.joinable()) {
            server_.join();
        }
    }
    // Waits (bounded) until the access log holds n lines.
    std::vector<std::string> AccessLines(std::size_t n) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        std::vector<std::string> lines;
        while ((lines = out_.Lines("[SWITCHBOARD] ")).size() < n &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return lines;
    }

    // Members are destroyed in reverse order. The captures come first because the engine was given
    // their descriptors, and the loops come before the engine so that they outlive it.
    Capture out_, err_;
    rendezvous::Loops loops_{2};
    std::unique_ptr<Engine> engine_;
    std::thread server_;
    std::string served_;
    std::uint16_t port_ = 0;
};

// Covers the choice between serving, redirecting and the 404 answer by the request's method and
// path.
TEST_F(EngineTest, DispatchTable) {
    struct Case {
        std::string_view name;
        std::string request;
        int status;
        std::string_view location;  // "" when none is expected
        std::string_view body;
    };
    // A POST is redirected with 307, which keeps method and body, a GET with 301. Only a trailing
    // slash leads to a redirect: doubled slashes and dot segments are resolved and served
    // directly, so /channel/./x/../show answers as /channel/show. An escaped percent sign stays
    // escaped in the location, and an escaped slash does not pass as part of a parameter.
    const Case Cases[] = {
        {"POST redirect", "POST /channel/prepare/ HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
         307, "/channel/prepare", ""},
        {"GET redirect", get("/channel/show/"), 301, "/channel/show", ""},
        {"redirect keeps query", get("/channel/show/abc/?x=1"), 301, "/channel/show/abc?x=1", ""},
        {"forwarded prefix", get("/channel/show/", "X-Forwarded-Prefix: /api\r\n"), 301,
         "/api/channel/show", ""},
        {"escaped target", get("/channel/show/a%25b/"), 301, "/channel/show/a%25b", ""},
        {"double slash served", get("/channel//show"), 200, "", R"("all")"},
        {"dot segments served", get("/channel/./x/../show"), 200, "", R"("all")"},
        {"parameter", get("/channel/show/abc"), 200, "", R"("abc|")"},
        {"case kept", get("/Channel/show"), 404, "", NotFound},
        {"empty parameter", get("/channel/subscribe/"), 404, "", NotFound},
        {"encoded slash", get("/channel/show/a%2Fb"), 404, "", NotFound},
        {"too many segments", get("/channel/publish/abc/def"), 404, "", NotFound},
        {"other method", get("/channel/prepare"), 404, "", NotFound},
        {"method without routes", "PUT /channel/prepare HTTP/1.1\r\nHost: t\r\n\r\n", 404, "",
         NotFound},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", 404, "", NotFound},
        {"root", get("/"), 404, "", NotFound},
        {"handler without answer", get("/quiet"), 200, "", ""},
        {"absolute target", "GET http://other:81/query?search=a+b HTTP/1.1\r\nHost: t\r\n\r\n", 200,
         "", "a b|other:81|127.0.0.1"},
        {"query default", get("/query?x=1"), 200, "", ".+|test|127.0.0.1"},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        // A connection for each row, so that bytes left by one answer cannot be taken for the
        // next.
        Client client(port_);
        Reply r = client.Exchange(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_TRUE(r.Has("date"));
        EXPECT_TRUE(r.Has("content-length"));
        // An unexpected redirect has to fail too, so the header must be absent and not just empty.
        if (c.location.empty()) {
            EXPECT_FALSE(r.Has("location")) << r.head;
        } else {
            EXPECT_EQ(r.headers["location"], c.location);
        }
        if (c.status == 404) {
            EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
        }
    }
}

// The trailing slash causes a redirect that repeats the path. If the decoded line break were
// copied into the location header, the text after it would become a header of its own, so the
// escapes have to be kept or restored.
TEST_F(EngineTest, LineBreakInPathCannotInjectAHeader) {
    Client client(port_);
    Reply r = client.Exchange(get("/channel/show/%0D%0ASet-Cookie:%20x=1/"));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers["location"], "/channel/show/%0D%0ASet-Cookie:%20x=1");
    EXPECT_FALSE(r.Has("set-cookie")) << r.head;
}

TEST_F(EngineTest, HeadAnswersWithoutBody) {
    Client client(port_);
    Reply r = client.Exchange("HEAD /channel/show HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(r.status, 404);
    // 45 is the length of the NotFound text. The GET route does not serve HEAD, so this is the 404
    // answer with its body left out.
    EXPECT_EQ(r.headers["content-length"], "45");
    // The next answer on the connection follows at once: no body bytes were sent in between.
    Reply next = client.Exchange(get("/channel/show"));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, R"("all")");
}

// All three requests share one connection, so stray bytes after one answer would spoil the next.
TEST_F(EngineTest, ReplyFraming) {
    Client client(port_);
    Reply own = client.Exchange(get("/own-type"));
    EXPECT_EQ(own.headers["content-type"], "application/problem+json");
    EXPECT_EQ(own.body, "{}");
    Reply none = client.Exchange(get("/no-content"));
    EXPECT_EQ(none.status, 204);
    // A length on a 204 would announce a body that never comes.
    EXPECT_FALSE(none.Has("content-length"));
    EXPECT_EQ(none.headers["content-type"], "application/json; charset=utf-8");
    Reply after = client.Exchange(get("/quiet"));
    EXPECT_EQ(after.status, 200) << "a 204 must leave nothing on the connection";
}

TEST_F(EngineTest, KeepAliveAndPipelining) {
    Client client(port_);
    // Three requests in a single send. The engine must find where each one ends and answer them in
    // the order they came.
    client.Send(get("/channel/show") + get("/channel/show/one") +
                "POST /channel/prepare HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(client.Read().body, R"("all")");
    EXPECT_EQ(client.Read().body, R"("one|")");
    EXPECT_EQ(client.Read().body, "len=5 hello");
    // A chunked body is read whole before dispatch.
    Reply chunked = client.Exchange(
        "POST /channel/prepare HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    // The chunks of 3 and 2 bytes are joined to five, and the chunk sizes do not show in the body.
    EXPECT_EQ(chunked.body, "len=5 abcde");

    Reply closing = client.Exchange(get("/quiet", "Connection: close\r\n"));
    EXPECT_EQ(closing.headers["connection"], "close");
    EXPECT_TRUE(client.ClosedByServer());

    // HTTP/1.0 closes by default and stays open only when the request asks for it, the reverse of
    // HTTP/1.1.
    Client old(port_);
    Reply r10 = old.Exchange("GET /quiet HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r10.status, 200);
    EXPECT_TRUE(old.ClosedByServer());

    Client kept(port_);
    Reply r10ka = kept.Exchange("GET /quiet HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(r10ka.headers["connection"], "keep-alive");
    // This request does not ask to stay open, but it is answered because the one before it did.
    EXPECT_EQ(kept.Exchange("GET /quiet HTTP/1.0\r\n\r\n").status, 200);
}

TEST_F(EngineTest, ExpectContinue) {
    Client client(port_);
    client.Send(
        "POST /channel/prepare HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
        "Content-Length: 4\r\n\r\n");
    // The body is not sent yet. An engine that waited for it without an interim answer would leave
    // this read to time out.
    Reply interim = client.Read(true);
    EXPECT_EQ(interim.head, "HTTP/1.1 100 Continue\r\n\r\n");
    client.Send("body");
    EXPECT_EQ(client.Read().body, "len=4 body");
}

TEST_F(EngineTest, RefusedRequestsCloseWithoutChainOrLogLine) {
    struct Case {
        std::string_view name;
        std::string request;
        int status;
    };
    // The announced length of 67108865 is one byte more than 64 MiB, and no body is sent, so the
    // refusal rests on the header alone. The large head carries a header value of 70 * 1024 =
    // 71680 bytes.
    const Case Cases[] = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"bad escape", get("/channel/%zz"), 400},
        {"bad version", "GET / HTTP/x\r\n\r\n", 400},
        {"head too large", get("/quiet", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), 431},
        {"body too large",
         "POST /channel/prepare HTTP/1.1\r\nHost: t\r\nContent-Length: 67108865\r\n\r\n", 413},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        Client client(port_);
        Reply r = client.Exchange(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers["connection"], "close");
        // The refusal has to be followed by a close, not merely say so in its header.
        EXPECT_TRUE(client.ClosedByServer());
    }
    // Served after the refusals on a connection of its own; its line is written before its
    // answer, so every earlier line would be there too.
    Client client(port_);
    EXPECT_EQ(client.Exchange(get("/quiet")).status, 200);
    EXPECT_EQ(AccessLines(1).size(), 1u);
}

TEST_F(EngineTest, AccessLogLines) {
    Client client(port_);
    client.Exchange(get("/channel/show/"));  // redirect: no line
    // Of several forwarded addresses the first is logged as the client.
    client.Exchange(get("/channel/nothing?x=1", "X-Forwarded-For: 10.0.0.1, 10.0.0.2\r\n"));
    client.Exchange(
        "POST /channel/publish/s3cretToken?a=b HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    client.Exchange(get("/channel//show", "X-Real-Ip:  10.9.9.9 \r\n"));
    client.Exchange(get("/quiet"));
    // Five requests were sent and four lines are expected. All went over one connection, one after
    // the other, so the lines have the same order as the table below.
    std::vector<std::string> lines = AccessLines(4);
    ASSERT_EQ(lines.size(), 4u) << out_.Text();
    // The groups are status, unit of time, client, method and path. The unit varies from run to
    // run, so group 2 is not compared.
    const std::regex layout(
        R"(\[SWITCHBOARD\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| +[0-9.]+(ns|µs|ms|s) \| +(\S+) \| (\S+) +(.*))");
    struct Want {
        std::string status, client, method, path;
    };
    const Want wants[] = {
        {"404", "10.0.0.1", "GET", "/channel/nothing?x=1"},
        {"200", "127.0.0.1", "POST", "/channel/publish/:publisherToken?a=b"},
        {"200", "10.9.9.9", "GET", "/channel//show"},
        {"200", "127.0.0.1", "GET", "/quiet"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, layout));
        EXPECT_EQ(m[1], wants[i].status);
        EXPECT_EQ(m[3], wants[i].client);
        EXPECT_EQ(m[4], wants[i].method);
        EXPECT_EQ(m[5], wants[i].path);
    }
    // Searches the whole output and not just the access lines, since debug lines could carry the
    // token as well.
    EXPECT_THAT(out_.Text(), Not(HasSubstr("s3cretToken")));
    EXPECT_THAT(out_.Text(), Not(HasSubstr("\x1b[")));  // not a terminal: no colour
    // The channel group's layer called Next; the handler after it still ran once.
    EXPECT_EQ(layerRuns.load(), 2);
}

TEST_F(EngineTest, StatusRules) {
    Client client(port_);
    Reply r = client.Exchange(get("/status"));
    EXPECT_EQ(r.status, 202);
    // The line is written once the handler has returned.
    std::vector<std::string> lines = AccessLines(1);
    ASSERT_EQ(lines.size(), 1u);
    {
        // The handler stores the list after its answer has gone out, so the answer alone does not
        // show that it is there; the access line waited for above does.
        std::lock_guard lock(statusMutex);
        EXPECT_EQ(statusSeen, (std::vector<int>{200, 200, 201, 0, 1, 500}));
    }
    // The client got 202, but the line carries the status set last.
    EXPECT_THAT(lines[0], HasSubstr("| 500 |"));
    EXPECT_THAT(out_.Lines("[SWITCHBOARD-debug] [WARNING] Headers"),
                ::testing::ElementsAre("[SWITCHBOARD-debug] [WARNING] Headers were already "
                                       "written. Wanted to override status code 202 with 500"));
}

TEST_F(EngineTest, FaultAnswers500AndServingGoesOn) {
    Client client(port_);
    Reply r = client.Exchange(get("/fault/s3cretToken", "Authorization: Bearer abc\r\n"));
    EXPECT_EQ(r.status, 500);
    // The client learns nothing about the fault; the details go to the error output only.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(client.Exchange(get("/channel/show")).status, 200);
    std::vector<std::string> lines = AccessLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("| 500 |"));
    EXPECT_THAT(lines[0], HasSubstr("/fault/:publisherToken"));
    // The recovery layer runs inside the access log layer, so its record is complete once the
    // access line is there.
    std::string record = err_.Text();
    // The record is coloured even though the file is not a terminal, unlike the access lines.
    EXPECT_TRUE(record.starts_with("\n\n\x1b[31m")) << record;
    EXPECT_TRUE(record.ends_with("\x1b[0m")) << record;
    EXPECT_THAT(record, HasSubstr("GET /fault/:publisherToken HTTP/1.1\r\n"));
    EXPECT_THAT(record, HasSubstr("Authorization: *\r\n"));
    EXPECT_THAT(record, HasSubstr("handler went wrong"));
    EXPECT_THAT(record, HasSubstr("std::runtime_error"));
    // The trace starts at the handler that threw and goes outwards.
    EXPECT_THAT(record, HasSubstr("\tin test.fault\n\tin http.RecoveryLayer\n"));
    EXPECT_THAT(record, Not(HasSubstr("s3cretToken")));
    EXPECT_THAT(record, Not(HasSubstr("Bearer")));
}

TEST(EngineFallback, FaultRecordMasksTokenUnderATokenRoute) {
    // The fixed part of the token route is compared without regard to letter case.
    struct Case {
        std::string_view target;
        std::string_view shown;
    };
    const Case cases[] = {
        {"/channel/show/s3cretToken/x", "/channel/show/:publisherToken/x"},
        {"/Channel/show/s3cretToken", "/Channel/show/:publisherToken"},
        {"/CHANNEL/SHOW/s3cretToken/x?a=b", "/CHANNEL/SHOW/:publisherToken/x?a=b"},
    };
    Capture out, err;
    Engine e(EngineOptions{Mode::Debug, out.Fd(), err.Fd()});
    e.SetMaskedParams({"publisherToken"});
    e.Use(e.AccessLogLayer());
    e.Use(e.RecoveryLayer());
    e.NoRoute({"test.fault", fault});
    e.Group("channel/show").GET(":publisherToken", {"test.quiet", quiet});
    ASSERT_EQ(e.Listen(":0"), "");
    rendezvous::Loops loops(1);
    std::thread server([&] { (void)e.Serve(loops); });
    for (const Case& c : cases) {
        Client client(e.Port());
        EXPECT_EQ(client
                      .Exchange("HEAD " + std::string(c.target) +
                                    " HTTP/1.1\r\nHost: t\r\n"
                                    "Authorization: Bearer s3cretKey\r\nauthorization: Basic "
                                    "s3cretToo\r\n\r\n",
                                true)
                      .status,
                  500);
        // The access-log line is written once the chain has returned, after the answer went out.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (out.Lines("[SWITCHBOARD] ").size() <= static_cast<std::size_t>(&c - cases) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }
    loops.At(0).stop();
    server.join();
    std::vector<std::string> lines = out.Lines("[SWITCHBOARD] ");
    ASSERT_EQ(lines.size(), std::size(cases)) << out.Text();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].target);
        EXPECT_TRUE(lines[i].ends_with(" " + std::string(cases[i].shown))) << lines[i];
        EXPECT_THAT(err.Text(), HasSubstr("HEAD " + std::string(cases[i].shown) + " HTTP/1.1\r\n"));
    }
    EXPECT_THAT(out.Text() + err.Text(), Not(HasSubstr("s3cretToken")));
    // Every Authorization value is masked, whatever the letter case of its name.
    EXPECT_THAT(err.Text(), HasSubstr("Host: t\r\nAuthorization: *\r\nauthorization: *\r\n"));
    EXPECT_THAT(out.Text() + err.Text(), Not(HasSubstr("s3cretKey")));
    EXPECT_THAT(out.Text() + err.Text(), Not(HasSubstr("s3cretToo")));
}

TEST_F(EngineTest, BrokenConnectionIsAPrivateError) {
    {
        // The client leaves this block without reading, so the connection closes while most of the
        // 32 MiB is still unsent and the write fails.
        Client client(port_);
        client.Send(get("/big"));
        std::this_thread::sleep_for(50ms);  // let the request arrive before the close
    }
    std::vector<std::string> lines = AccessLines(1);
    ASSERT_EQ(lines.size(), 1u);
    std::string text = out_.Text();
    // Whether the failure shows as a broken pipe or a reset depends on timing, so both are
    // accepted.
    EXPECT_THAT(text, ::testing::ContainsRegex("/big\nError #01: write: [^\n]*(Broken pipe|"
                                               "Connection reset by peer)"));
    std::string record = err_.Text();
    EXPECT_TRUE(record.starts_with("\n\n\x1b[31m")) << record;
    EXPECT_THAT(record, HasSubstr("GET /big HTTP/1.1\r\n"));
    // A lost connection is recorded with its request but without a trace, as no handler went
    // wrong.
    EXPECT_THAT(record, Not(HasSubstr("call trace")));
    Client next(port_);
    EXPECT_EQ(next.Exchange(get("/quiet")).status, 200);
}

TEST_F(EngineTest, TakeConnectionHandsOverSocketAndLeftover) {
    Client client(port_);
    // The additional bytes follow the head in the same send, so the engine probably reads them
    // together with it and has to pass on what it did not use.
    client.Send(get("/channel/subscribe/s3cretSub") + "early-bytes");
    // Reads the head only; the rest stays in the client's buffer for Rest below.
    Reply r = client.Read(true);
    EXPECT_EQ(r.status, 101);
    // The two ends come with the socket: the client's own end is the server's remote one.
    auto port = [](int fd, bool peer) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        (peer ? getpeername : getsockname)(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        return std::to_string(ntohs(sa.sin_port));
    };
    EXPECT_THAT(r.headers["x-local"], HasSubstr("127.0.0.1 " + port(client.Fd(), true)));
    EXPECT_THAT(r.headers["x-remote"], HasSubstr("127.0.0.1 " + port(client.Fd(), false)));
    // The exact comparison also shows that the handler's write after the take-over reached nobody.
    EXPECT_EQ(client.Rest(), "leftover=early-bytes");
    std::vector<std::string> lines = AccessLines(1);
    ASSERT_EQ(lines.size(), 1u);
    // The handler wrote the 101 to the socket itself, so the engine logs its default status.
    EXPECT_THAT(lines[0], HasSubstr("| 200 |"));
    EXPECT_THAT(lines[0], HasSubstr("/channel/subscribe/:subscriberToken"));
    EXPECT_EQ(err_.Text(), "");
}

TEST_F(EngineTest, MalformedConnectionListReachesTheHandler) {
    struct Case {
        std::string_view name;
        std::string request;
        int status;
        std::string_view seen;  // a line the handler must see
        bool kept;              // the connection serves another request
    };
    // An unusable Connection value must neither lead to a refusal nor be altered on its way to the
    // handler, and the folded value arrives joined into one line. A malformed Content-Length is
    // still refused, because the end of the request depends on it.
    const Case Cases[] = {
        {"blank-separated", get("/headers", "Connection: Upgrade keep-alive\r\n"), 200,
         "Connection: Upgrade keep-alive\n", true},
        {"folded", get("/headers", "connection: a\r\n b;c\r\n"), 200, "connection: a b;c\n", true},
        {"proxy", get("/headers", "Proxy-Connection: x y\r\n"), 200, "Proxy-Connection: x y\n",
         true},
        // A malformed value says nothing: HTTP/1.1 stays open, HTTP/1.0 closes.
        {"cannot say close", get("/headers", "Connection: close x\r\n"), 200,
         "Connection: close x\n", true},
        {"cannot say keep-alive", "GET /headers HTTP/1.0\r\nConnection: keep-alive x\r\n\r\n", 200,
         "Connection: keep-alive x\n", false},
        {"well-formed close", get("/headers", "Connection: ,close,\r\n"), 200,
         "Connection: ,close,\n", false},
        {"framing stays strict", get("/headers", "Content-Length: 1 2\r\n"), 400, "", false},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        Client client(port_);
        Reply r = client.Exchange(c.request);
        EXPECT_EQ(r.status, c.status);
        // An empty seen matches every body, so the refused row checks nothing here.
        EXPECT_THAT(r.body, HasSubstr(c.seen));
        EXPECT_THAT(r.body, Not(HasSubstr("~~~")));
        if (c.kept) {
            // On a connection that stays open the answer carries no connection header, and a
            // second request proves that it does.
            EXPECT_FALSE(r.Has("connection")) << r.head;
            EXPECT_EQ(client.Exchange(get("/quiet")).status, 200);
        } else {
            EXPECT_TRUE(client.ClosedByServer());
        }
    }
}

// The same routes with limits short enough for a test to meet them.
class LimitsTest : public EngineTest {
protected:
    // Limits is virtual and is called from SetUp, when the object is fully built, so a derived
    // fixture's own limits are used. A call from the constructor would miss them.
    void SetUp() override { Start(Mode::Release, Limits()); }
    virtual ConnectionLimits Limits() const {
        // Far below the client's ten seconds of patience, so that the server always gives up
        // first.
        return {.head = 300ms, .bodyIdle = 300ms, .writeIdle = 300ms, .keepAliveIdle = 300ms};
    }
};

TEST_F(LimitsTest, StalledRequestsGet408WithoutALogLine) {
    struct Case {
        std::string_view name;
        std::string sent;
    };
    // Each request stops short: a header without its value, 3 of 9 announced bytes, and 2 bytes of
    // a chunk of 3.
    const Case Cases[] = {
        {"half a head", "GET /quiet HTTP/1.1\r\nHost:"},
        {"body stops", "POST /channel/prepare HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nabc"},
        {"chunked body stops",
         "POST /channel/prepare HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"},
    };
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        Client client(port_);
        Reply r = client.Exchange(c.sent);
        EXPECT_EQ(r.status, 408);
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
        EXPECT_EQ(r.headers["connection"], "close");
        EXPECT_EQ(r.body, "408 Request Timeout");
        EXPECT_TRUE(client.ClosedByServer());
    }
    Client client(port_);
    EXPECT_EQ(client.Exchange(get("/quiet")).status, 200);
    // One line for the complete request and none for the three that timed out.
    EXPECT_EQ(AccessLines(1).size(), 1u) << out_.Text();
}

TEST_F(LimitsTest, IdleConnectionIsClosedWithoutAnswer) {
    Client fresh(port_);
    // Any answer, a 408 included, would put bytes in the buffer and make this false, so only a
    // silent close passes.
    EXPECT_TRUE(fresh.ClosedByServer());
    Client used(port_);
    EXPECT_EQ(used.Exchange(get("/quiet")).status, 200);
    EXPECT_TRUE(used.ClosedByServer());
}

TEST_F(LimitsTest, AnswerThatIsNeverReadEndsTheRequest) {
    // The small receive buffer fills up quickly and is never emptied, so the server's write stops
    // making progress and meets its idle limit.
    Client client(port_, 4096);
    client.Send(get("/big"));
    std::vector<std::string> lines = AccessLines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("| 500 |"));
    EXPECT_THAT(err_.Text(), HasSubstr("timed out"));
}

class HeadLimitTest : public LimitsTest {
protected:
    // The two limits are far apart so that the test can tell which one is in force.
    ConnectionLimits Limits() const override { return {.head = 10s, .keepAliveIdle = 200ms}; }
};

TEST_F(HeadLimitTest, RunsFromTheFirstByteInsteadOfTheIdleLimit) {
    Client client(port_);
    // An incomplete head: the first byte ends the idle wait, and from then on the head limit
    // counts.
    client.Send("GET /quiet HTTP/1.1\r\n");
    std::this_thread::sleep_for(600ms);  // well past the idle limit, within the head limit
    EXPECT_EQ(client.Exchange("Host: t\r\n\r\n").status, 200);
}

// A server context with a self-signed P-256 certificate made here, valid for an hour.
tls::Context testTlsContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    char path[] = "/tmp/switchboard-http-test-XXXXXX";
    const int fd = mkstemp(path);
    FILE* file = fdopen(fd, "w");
    PEM_write_X509(file, cert);
    std::fclose(file);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* pem = nullptr;
    const long size = BIO_get_mem_data(bio, &pem);
    std::string keyPem(pem, static_cast<std::size_t>(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    std::string error;
    tls::Context ctx = tls::MakeContext(path, keyPem, error);
    ::unlink(path);
    EXPECT_TRUE(ctx) << error;
    return ctx;
}

class TlsHandshakeTest : public LimitsTest {
protected:
    void SetUp() override { Start(Mode::Release, Limits(), testTlsContext()); }
};

TEST_F(TlsHandshakeTest, UnfinishedHandshakesAreClosedAtTheHeadLimit) {
    // A TLS record header announcing 512 bytes and the first bytes of a ClientHello in it.
    std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    halfHello += std::string(100, 'r');
    Client silent(port_);
    Client half(port_);
    half.Send(halfHello);
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(half.ClosedByServer());
}

TEST_F(EngineTest, DebugLines) {
    std::vector<std::string> debug = out_.Lines("[SWITCHBOARD-debug] ");
    // The checks below reach index 5, so at least six lines must exist.
    ASSERT_GE(debug.size(), 6u);
    EXPECT_THAT(debug[0], HasSubstr("[WARNING] Running in \"debug\" mode"));
    EXPECT_EQ(debug[3], "[SWITCHBOARD-debug] ");
    // Routes are listed in the order they were registered. The three handlers are the two engine
    // layers and the route's own; the next route has a fourth from the channel group.
    EXPECT_EQ(debug[4],
              "[SWITCHBOARD-debug] GET    /channel/subscribe/:subscriberToken --> test.takeOver "
              "(3 handlers)");
    EXPECT_EQ(debug[5],
              "[SWITCHBOARD-debug] POST   /channel/prepare          --> test.echoBody "
              "(4 handlers)");
    Client client(port_);
    client.Exchange(get("/channel/show/abc/?x=1"));
    client.Exchange(get("/quiet"));
    // Waits for the second request to be logged, so that the redirect's debug line is there as
    // well.
    AccessLines(1);
    // Both paths show the parameter's name in place of its value, and the query is kept on the
    // target.
    EXPECT_THAT(out_.Lines("[SWITCHBOARD-debug] redirecting"),
                ::testing::ElementsAre("[SWITCHBOARD-debug] redirecting request 301: "
                                       "/channel/show/:publisherToken/ --> "
                                       "/channel/show/:publisherToken?x=1"));
    EXPECT_THAT(out_.Lines("[SWITCHBOARD-debug] Listening"),
                ::testing::ElementsAre("[SWITCHBOARD-debug] Listening and serving HTTP on :0"));
}

TEST_F(EngineTest, ReleaseModePrintsNoDebugLine) {
    Stop();
    // Captures of its own, because the fixture's engine runs in debug mode and has already written
    // to the others.
    Capture out, err;
    Engine quietEngine(EngineOptions{Mode::Release, out.Fd(), err.Fd()});
    quietEngine.GET("/x", {"test.quiet", quiet});
    ASSERT_EQ(quietEngine.Listen(":0"), "");
    EXPECT_EQ(out.Text(), "");
}

TEST_F(EngineTest, ListenerFailures) {
    Capture out, err;
    Engine second(EngineOptions{Mode::Debug, out.Fd(), err.Fd()});
    // The fixture's engine is listening on this port, so a second bind has to fail.
    std::string address = std::to_string(port_);
    address.insert(0, 1, ':');  // not ":" + ...: g++ 12 -O3 warns falsely (-Wrestrict) on it
    std::string expected = "listen tcp " + address + ": bind: address already in use";
    EXPECT_EQ(second.Listen(address), expected);
    rendezvous::Loops loops(1);
    // After a failed Listen, Serve returns the same message and does not block.
    EXPECT_EQ(second.Serve(loops), expected);
    EXPECT_THAT(err.Text(), HasSubstr("[SWITCHBOARD-debug] [ERROR] " + expected + "\n"));

    // A negative port, one above 65535, a port that is no number, and an address without a colon.
    for (std::string_view bad : {":-1", ":65536", ":x", "8844"}) {
        SCOPED_TRACE(bad);
        Engine e(EngineOptions{Mode::Release, out.Fd(), err.Fd()});
        // Only the beginning is compared, so the wording of the reason is left open.
        EXPECT_THAT(e.Listen(bad), ::testing::StartsWith("listen tcp " + std::string(bad) + ": "));
    }
}

}  // namespace
}  // namespace http
