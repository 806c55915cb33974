// The load generator: WebSocket subscribers, keep-alive publishers and a hook server, all
// on loopback, driving one running server (or several nodes sharing their channels) and
// reporting what came back.
//
// Threads: the subscribers are spread over `--threads` io_contexts, one thread each; every
// subscriber lives on one of them for good. The controller, the publishers and the HTTP
// polling run on the main thread's io_context; the hook servers have threads of their own
// (`--hook-threads`).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "options.h"
#include "stats.h"
#include "target.h"
#include "wire.h"

namespace loadgen {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
// With this token an operation hands back its error code as the first element of a tuple instead
// of throwing, so the caller has to look at the code before it uses the byte count.
constexpr auto useTuple = net::as_tuple(net::use_awaitable);
// Enough for plain tallies. Where a counter also announces other writes, as connected does in
// connectLane, the default ordering is used instead.
constexpr auto relaxed = std::memory_order_relaxed;

// Steady-clock time, good for differences within this process only. Senders and receivers of
// stamps both run here, so subtracting a stamp from a later nowNs() gives a latency without any
// clock matching.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The difference is signed: an end time still at its initial 0 gives a negative result. The rate
// calculations therefore test for a value above 0 before they divide.
double secondsSince(std::int64_t startNs, std::int64_t endNs) {
    return double(endNs - startNs) / 1e9;
}

error_code protocolError() {
    return make_error_code(boost::system::errc::protocol_error);
}

// A xorshift generator with one state per thread, so frames can be masked without a lock. The
// state is seeded from the clock on the thread's first call, and the result is bits 16 to 47 of
// the state.
std::uint32_t nextMask() {
    thread_local std::uint64_t x = 0x9E3779B97F4A7C15ull ^ std::uint64_t(nowNs());
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return std::uint32_t(x >> 16);
}

void raiseFileLimit() {
    rlimit lim{};
    // Each subscriber needs a descriptor, so the soft limit is lifted to the hard one, which takes
    // no privilege. Failure is not reported here; it would show later as sockets that cannot be
    // opened.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// One io_context per thread, kept running by a work guard until Stop.
class Pool {
public:
    explicit Pool(int n) {
        // All contexts and their guards are made before any thread starts. Without its guard a
        // context would have no work yet, and run() would return at once. The threads keep plain
        // pointers, which stay valid while the vector grows because the contexts sit behind
        // unique_ptr.
        for (int i = 0; i < n; ++i) {
            contexts_.push_back(std::make_unique<net::io_context>(1));
            guards_.emplace_back(net::make_work_guard(*contexts_.back()));
        }
        for (auto& ctx : contexts_) {
            threads_.emplace_back([c = ctx.get()] { c->run(); });
        }
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() { Stop(); }

    int Size() const { return int(contexts_.size()); }
    // CPU time thread i has used so far, in seconds; valid until Stop.
    double CpuSeconds(int i) {
        clockid_t clock{};
        timespec ts{};
        if (pthread_getcpuclockid(threads_[std::size_t(i)].native_handle(), &clock) != 0 ||
            clock_gettime(clock, &ts) != 0) {
            return 0;
        }
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    net::io_context& At(int i) { return *contexts_[std::size_t(i)]; }
    // Stops every loop where it stands and joins the threads; what they own is quiescent after.
    void Stop() {
        for (auto& ctx : contexts_) {
            ctx->stop();
        }
        for (auto& t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    std::vector<std::unique_ptr<net::io_context>> contexts_;
    // Declared after contexts_ and so destroyed before it: a guard refers to its context and must
    // not outlive it.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// Connects `sock` to `server`. With sourceIndex >= 0 on IPv4 loopback it binds first to
// 127.0.0.(2 + sourceIndex % sourceAddrs), so that many thousands of connections do not run
// out of ephemeral ports of one source address.
net::awaitable<error_code> connectFrom(tcp::socket& sock, tcp::endpoint server, int sourceIndex,
                                       int sourceAddrs) {
    error_code ec;
    // The socket is opened by hand because the option and the bind below must both come before the
    // connect.
    sock.open(server.protocol(), ec);
    if (ec) {
        co_return ec;
    }
    auto addr = server.address();
    if (sourceIndex >= 0 && sourceAddrs > 0 && addr.is_v4() && addr.to_v4().is_loopback()) {
#ifdef IP_BIND_ADDRESS_NO_PORT
        // Without this option, binding with port 0 reserves an ephemeral port at once, before the
        // destination is known. With it the kernel chooses the port at connect time, when it can
        // reuse a port number for a different connection. The result is ignored, since the bind
        // works either way.
        int one = 1;
        ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
        // For example, sourceIndex 5 with 4 source addresses gives 2 + 5 % 4 = 3, so the socket
        // binds to 127.0.0.3. The last octet is one byte, so sourceAddrs has to stay at 254 or
        // below.
        net::ip::address_v4::bytes_type source{127, 0, 0,
                                               std::uint8_t(2 + sourceIndex % sourceAddrs)};
        sock.bind(tcp::endpoint(net::ip::address_v4(source), 0), ec);
        if (ec) {
            co_return ec;
        }
    }
    auto [cec] = co_await sock.async_connect(server, useTuple);
    if (cec) {
        co_return cec;
    }
    // Frames and requests are small, and with Nagle's algorithm on they could wait for an
    // acknowledgement, which would show up as latency. A failure to set the option is returned
    // like a failed connect.
    sock.set_option(tcp::no_delay(true), ec);
    co_return ec;
}

// One keep-alive HTTP/1.1 connection, one request at a time.
class HttpClient {
public:
    explicit HttpClient(net::any_io_executor ex) : sock_(std::move(ex)) {}

    net::awaitable<error_code> Connect(tcp::endpoint server) {
        // Index -1 turns off the choice of a source address; these connections leave it to the
        // kernel.
        auto ec = co_await connectFrom(sock_, server, -1, 0);
        co_return ec;
    }

    // Sends `request` and reads its answer; reply.body lives until the next call.
    net::awaitable<error_code> RoundTrip(std::string_view request, HttpResponse& reply) {
        // The request is only a view, so the caller's string has to live until this call has
        // finished. All callers keep it in a local variable across the co_await.
        auto [wec, wn] = co_await net::async_write(sock_, net::buffer(request), useTuple);
        if (wec) {
            co_return wec;
        }
        for (;;) {
            // Parsing comes before reading, so bytes already in the buffer are used first. Any
            // status other than Done or Error means the answer is not complete yet and leads to
            // another read.
            auto status = NextResponse(in_, reply);
            if (status == ParseStatus::Done) {
                co_return error_code{};
            }
            if (status == ParseStatus::Error) {
                co_return protocolError();
            }
            auto room = in_.Prepare(16384);
            auto [rec, n] =
                co_await sock_.async_read_some(net::buffer(room.data(), room.size()), useTuple);
            if (rec) {
                co_return rec;
            }
            in_.Commit(n);
        }
    }

private:
    tcp::socket sock_;
    ByteBuffer in_;
};

struct ChannelTokens {
    std::string publisherToken;
    std::string publishTarget;
    std::string showTarget;
    std::string subscribeTarget;
};

// Counters of one subscriber thread. The atomics are polled by the controller; the plain
// fields are written by that thread only and read after the pool has stopped.
struct ThreadStats {
    // The thread adds to connected or failed once for each subscriber it has tried, so their sum
    // tells the controller how many are settled.
    std::atomic<std::uint64_t> connected{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> cycles{0};  // handshakes mode: upgrade and close done
    std::atomic<std::int64_t> lastNs{0};
    std::uint64_t unparsable = 0;
    std::uint64_t misrouted = 0;
    std::uint64_t protocolErrors = 0;
    std::uint64_t ended = 0;  // connections the server ended while they were expected to stay
    std::string firstError;
    std::vector<std::int64_t> latencies;
};

struct Subscriber;

// What the hook servers have seen. The plain fields are guarded by `lock` (the hook threads
// share them); the atomics are polled by the controller as well.
struct HookState {
    std::mutex lock;
    std::vector<DeliveryTracker> trackers;  // one per subscriber
    std::vector<std::int64_t> latencies;
    std::uint64_t unparsable = 0;
    std::uint64_t outOfRange = 0;
    std::uint64_t badRequests = 0;
    std::atomic<std::uint64_t> received{0};  // at the normal hook
    std::atomic<std::int64_t> lastNs{0};
    std::atomic<std::uint64_t> slowReceived{0};  // at the slow hook
    std::atomic<std::uint64_t> deadReceived{0};  // at the hook that never answers
    std::atomic<std::uint64_t> failingSent{0};   // texts sent on channels whose hook refuses
    std::atomic<std::uint64_t> connections{0};   // accepted by the normal hook in all
    std::atomic<std::int64_t> open{0};           // open at the normal hook now
    std::atomic<std::int64_t> maxOpen{0};        // open at the normal hook at once, at most
    std::atomic<std::uint64_t> deadConnections{0};
};

// One server port the run talks to, with the Host header that names it.
struct Endpoint {
    tcp::endpoint address;
    std::string host;
};

// Everything one run shares. Lives in Main for the whole process.
struct Run {
    Options opts;
    Endpoint control;                   // prepares the channels and counts their listeners
    std::vector<Endpoint> subscribeTo;  // subscriber i connects to [(i / channels) % size]
    std::vector<Endpoint> publishTo;    // publisher p sends to [p % size]
    Pool* pool = nullptr;
    std::vector<ChannelTokens> channels;
    std::vector<std::unique_ptr<ThreadStats>> stats;             // one per pool thread
    std::vector<std::vector<std::shared_ptr<Subscriber>>> subs;  // written by its own thread
    std::vector<std::shared_ptr<Subscriber>> byIndex;            // hooks: slot i written once
    std::atomic<std::int64_t> claimed{0};                        // handshakes: cycles started
    std::atomic<bool> stopping{false};

    // Publisher side; main thread only.
    std::int64_t nextSeq = 0;
    // Steady-clock nanoseconds, set just before the publishers are spawned. It is the zero point
    // for their pacing and for both rates of the fanout report.
    std::int64_t publishStartNs = 0;
    std::int64_t lastReplyNs = 0;
    // A plain int is enough: the publishers and the coroutine that waits for them share the main
    // thread.
    int publishersDone = 0;
    std::uint64_t publishErrors = 0;
    std::uint64_t publishNon200 = 0;
    std::vector<std::int64_t> publishLatencies;

    HookState hook;
    std::uint16_t slowHookPort = 0;  // hooks: the slow hook server's port
    std::uint16_t deadHookPort = 0;  // hooks: the port of the hook that never answers
    std::uint16_t refusedPort = 0;   // hooks: a loopback port nothing listens on
    Pool* hookPool = nullptr;        // hooks: runs the hook servers
};

// One WebSocket subscriber. Every coroutine and handler touching it runs on its thread.
struct Subscriber {
    Subscriber(Run* r, net::any_io_executor ex, int idx, int ch, ThreadStats* st,
               std::uint64_t texts)
        : run(r), sock(std::move(ex)), index(idx), channel(ch), stats(st), tracker(texts) {}

    Run* run;
    tcp::socket sock;
    ByteBuffer in;
    MessageReader reader;
    std::string outbox;   // frames waiting for the writer
    std::string sending;  // frames the writer has on the wire
    bool writing = false;
    // Set before the Close frame is queued. It keeps a second Close from going out and stops pongs
    // after the first.
    bool closeSent = false;
    bool closeReceived = false;
    bool leaving = false;  // this side started the closing handshake
    int index;
    int channel;
    ThreadStats* stats;
    // Used in the fanout mode; the other modes build it with room for 0 texts. In the hooks mode
    // arrivals are recorded in HookState::trackers instead.
    DeliveryTracker tracker;
    std::int64_t sent = 0;  // hooks: texts sent
};

// The writer of one subscriber: drains the outbox until it is empty, then ends.
net::awaitable<void> drainOutbox(std::shared_ptr<Subscriber> sub) {
    while (!sub->outbox.empty()) {
        // The buffer under an async_write must not change, so new frames go to outbox while
        // sending is on the wire. The swap takes everything that has gathered: three frames queued
        // during one write leave together in the next. It also empties outbox, because sending was
        // cleared after the previous round.
        sub->sending.swap(sub->outbox);
        auto [ec, n] = co_await net::async_write(sub->sock, net::buffer(sub->sending), useTuple);
        sub->sending.clear();
        if (ec) {
            // The connection cannot carry the remaining frames, so they are dropped. Nothing is
            // counted here; the counters for a lost connection belong to readLoop.
            sub->outbox.clear();
            break;
        }
    }
    // Nothing suspends between the last look at outbox and this line, and other code for the
    // subscriber runs on the same thread, so no frame can slip in between and be left without a
    // writer.
    sub->writing = false;
}

void sendFrame(const std::shared_ptr<Subscriber>& sub, Opcode opcode, std::string_view payload) {
    // The payload is copied into outbox, so the caller's view may go stale once this returns. A
    // client has to mask each frame with a fresh key, hence a new mask per call.
    AppendClientFrame(sub->outbox, opcode, payload, nextMask());
    if (!sub->writing) {
        // The flag goes up before the writer is spawned, so another frame queued before the writer
        // runs does not start a second one. Two writers on one socket could mix the bytes of their
        // frames.
        sub->writing = true;
        net::co_spawn(sub->sock.get_executor(), drainOutbox(sub), net::detached);
    }
}

void sendHookText(const std::shared_ptr<Subscriber>& sub) {
    if (sub->sent >= sub->run->opts.texts) {
        return;
    }
    Stamp stamp{std::uint64_t(sub->sent), nowNs(), std::uint32_t(sub->index)};
    ++sub->sent;
    sendFrame(
        sub, Opcode::Text,
        FormatText(stamp,
                   TextSize(std::size_t(sub->run->opts.size),
                            std::size_t(std::max(sub->run->opts.size, sub->run->opts.sizeMax)),
                            stamp.origin, stamp.seq)));
}

net::awaitable<error_code> handshake(std::shared_ptr<Subscriber> sub) {
    const Run& run = *sub->run;
    // Subscriber i is the (i / C)-th of its channel: each channel's are spread round-robin.
    const auto nth = std::size_t(sub->index / run.opts.channels);
    const auto& node = run.subscribeTo[nth % run.subscribeTo.size()];
    auto ec = co_await connectFrom(sub->sock, node.address, sub->index, run.opts.sourceAddrs);
    if (ec) {
        co_return ec;
    }
    auto key = MakeKey(std::uint64_t(nowNs()) ^ (std::uint64_t(sub->index) << 32));
    auto request = FormatUpgradeRequest(run.channels[std::size_t(sub->channel)].subscribeTarget,
                                        node.host, key);
    auto [wec, wn] = co_await net::async_write(sub->sock, net::buffer(request), useTuple);
    if (wec) {
        co_return wec;
    }
    for (;;) {
        auto head = TakeHead(sub->in);
        if (head) {
            co_return IsUpgradeReply(*head, AcceptKey(key)) ? error_code{} : protocolError();
        }
        if (sub->in.Data().size() > MaxHead) {
            co_return protocolError();
        }
        auto room = sub->in.Prepare(4096);
        auto [rec, n] =
            co_await sub->sock.async_read_some(net::buffer(room.data(), room.size()), useTuple);
        if (rec) {
            co_return rec;
        }
        sub->in.Commit(n);
    }
}

// A text from the server: checks its stamp against what this subscriber may receive.
void onText(Subscriber& sub, std::string_view data) {
    auto& st = *sub.stats;
    auto now = nowNs();
    // Counted before the checks, so delivered also includes unreadable, misrouted and repeated
    // texts. It only tells the controller when to stop waiting; the loss figure comes from the
    // tracker.
    st.delivered.fetch_add(1, relaxed);
    st.lastNs.store(now, relaxed);
    auto stamp = ParseText(data);
    if (!stamp) {
        ++st.unparsable;
        return;
    }
    // The publisher puts text seq on channel seq % channels, and the same sum is checked here.
    // With 4 channels, text 10 belongs to channel 2, and a subscriber of another channel that gets
    // it counts it as misrouted.
    if (stamp->seq % std::uint64_t(sub.run->opts.channels) != std::uint64_t(sub.channel)) {
        ++st.misrouted;
        return;
    }
    // A sequence number the tracker has no room for is counted as misrouted too. A duplicate takes
    // neither branch below, because the tracker keeps that count itself.
    auto outcome = sub.tracker.Record(stamp->seq);
    if (outcome == DeliveryTracker::Outcome::OutOfRange) {
        ++st.misrouted;
    } else if (outcome == DeliveryTracker::Outcome::First) {
        st.latencies.push_back(now - stamp->sentNs);
    }
}

// The reader of one subscriber: answers pings and close frames, ends at the end of the stream.
net::awaitable<void> readLoop(std::shared_ptr<Subscriber> sub) {
    using Kind = WsEvent::Kind;
    for (;;) {
        // All complete events are taken before the next read. One read can bring several frames,
        // and waiting for more bytes with a frame still in the buffer could wait for good.
        for (auto ev = sub->reader.Next(sub->in); ev.kind != Kind::NeedMore;
             ev = sub->reader.Next(sub->in)) {
            if (ev.kind == Kind::Message && ev.opcode == Opcode::Text) {
                onText(*sub, ev.data);
            } else if (ev.kind == Kind::Ping && !sub->closeSent) {
                sendFrame(sub, Opcode::Pong, ev.data);
            } else if (ev.kind == Kind::Close) {
                sub->closeReceived = true;
                if (!sub->closeSent) {
                    sub->closeSent = true;
                    // The answer repeats the two-byte status code without the reason text; an
                    // empty Close gets an empty answer. The loop then goes on until the server
                    // ends the stream.
                    sendFrame(sub, Opcode::Close, ev.data.substr(0, 2));
                }
            } else if (ev.kind == Kind::Error) {
                // After a framing error the start of the next frame is unknown, so reading cannot
                // go on. The socket is closed from this side, and the connection is counted here
                // and not under ended.
                ++sub->stats->protocolErrors;
                if (sub->stats->firstError.empty()) {
                    sub->stats->firstError = std::string(ev.data);
                }
                error_code ignored;
                sub->sock.close(ignored);
                co_return;
            }
        }
        auto room = sub->in.Prepare(16384);
        auto [ec, n] =
            co_await sub->sock.async_read_some(net::buffer(room.data(), room.size()), useTuple);
        // The orderly end of the stream arrives as an error code too. It is a fault only if this
        // side had not begun to close. Stopping the pool does not come through here, since the
        // pending read is simply never resumed.
        if (ec) {
            if (!sub->leaving) {
                ++sub->stats->ended;
            }
            co_return;
        }
        sub->in.Commit(n);
    }
}

void noteFailure(ThreadStats& st, const error_code& ec) {
    st.failed.fetch_add(1);
    if (st.firstError.empty()) {
        st.firstError = ec.message();
    }
}

// Connects every subscriber i with i % threads == thread and (i / threads) % lanes == lane,
// one after the other, and leaves each with its reader running.
net::awaitable<void> connectLane(Run* run, int thread, int lane, int lanes) {
    auto ex = co_await net::this_coro::executor;
    const auto& o = run->opts;
    auto& st = *run->stats[std::size_t(thread)];
    // Only the fanout mode counts deliveries per subscriber, so the others give their trackers a
    // size of 0.
    std::uint64_t texts = o.mode == Mode::Fanout ? std::uint64_t(o.texts) : 0;
    // With 4 threads and 2 lanes, thread 1 connects 1, 9, 17 in lane 0 and 5, 13, 21 in lane 1.
    // The step of threads * lanes keeps the lanes apart, so no index is taken twice and none is
    // left out.
    for (int i = thread + lane * o.threads; i < o.subscribers && !run->stopping;
         i += o.threads * lanes) {
        auto sub = std::make_shared<Subscriber>(run, ex, i, i % o.channels, &st, texts);
        auto ec = co_await handshake(sub);
        if (ec) {
            // A failed subscriber is not tried again. It still counts as settled, so connectAll
            // does not wait for it.
            noteFailure(st, ec);
            continue;
        }
        run->subs[std::size_t(thread)].push_back(sub);
        if (o.mode == Mode::Hooks) {
            run->byIndex[std::size_t(i)] = sub;
        }
        net::co_spawn(ex, readLoop(sub), net::detached);
        st.connected.fetch_add(1);  // publishes the stores above to the controller
    }
}

// Upgrade, close, repeat: one lane of the handshakes mode.
net::awaitable<void> handshakeLane(Run* run, int thread) {
    auto ex = co_await net::this_coro::executor;
    auto& st = *run->stats[std::size_t(thread)];
    for (;;) {
        // The shared counter hands out each cycle number once across all threads. Lanes that find
        // no work push it past the limit, so its final value is not the number of cycles done.
        auto k = run->claimed.fetch_add(1);
        if (k >= run->opts.handshakes || run->stopping) {
            co_return;
        }
        auto sub = std::make_shared<Subscriber>(run, ex, int(k), 0, &st, 0);
        auto ec = co_await handshake(sub);
        if (ec) {
            noteFailure(st, ec);
            continue;
        }
        // Both flags are set before the frame is queued: leaving keeps the coming end of stream
        // from counting as a lost connection, and closeSent keeps readLoop from answering the
        // server's Close with another one.
        sub->leaving = true;
        sub->closeSent = true;
        // The payload is the WebSocket status code 1000 in network byte order: 3 * 256 + 232. The
        // length is given because these are raw bytes and not text.
        sendFrame(sub, Opcode::Close, std::string_view("\x03\xe8", 2));
        // The reader is awaited, not spawned, so a lane has one connection at a time and a cycle
        // includes the wait for the server to end the stream. Without a Close frame from the
        // server, the cycle counts as failed.
        co_await readLoop(sub);
        if (sub->closeReceived) {
            st.cycles.fetch_add(1, relaxed);
            st.lastNs.store(nowNs(), relaxed);
        } else {
            noteFailure(st, protocolError());
        }
    }
}

template <typename Get>
std::uint64_t sumOver(const Run& run, Get get) {
    // While the threads run, get may read only the atomic fields. The counters are read one after
    // another, so the sum is no exact snapshot, but as they only grow it does not run ahead of the
    // truth.
    std::uint64_t total = 0;
    for (const auto& st : run.stats) {
        total += get(*st);
    }
    return total;
}

net::awaitable<void> sleepFor(std::chrono::milliseconds d) {
    // Only the calling coroutine is suspended; the thread goes on serving the others on its
    // context.
    net::steady_timer timer(co_await net::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(useTuple);
    (void)ec;
}

// Polls `count` until it reaches `target`. Gives up when it has not moved for `drain`
// seconds or `timeout` seconds have passed in all. True when the target was reached.
template <typename Count>
net::awaitable<bool> waitForCount(Count count, std::uint64_t target, double drain, double timeout) {
    auto start = nowNs();
    auto lastChange = start;
    auto last = count();
    for (;;) {
        auto c = count();
        // The target is tested before the limits, so reaching it late still succeeds, and a target
        // of 0 succeeds at once. With drain 5 and timeout 60, a count stuck at 90 of 100 fails
        // after 5 seconds, while one that keeps moving has the full 60.
        if (c >= target) {
            co_return true;
        }
        auto now = nowNs();
        if (c != last) {
            last = c;
            lastChange = now;
        }
        if (secondsSince(lastChange, now) > drain || secondsSince(start, now) > timeout) {
            co_return false;
        }
        co_await sleepFor(std::chrono::milliseconds(5));
    }
}

// Which hook a channel of the hooks mode has: the first --slow-channels the slow one, the next
// --failing-channels one that refuses connections, the next --dead-channels one that reads
// every POST and never answers, the others the normal one.
enum class HookKind { Normal, Slow, Failing, Dead };

HookKind hookKind(const Options& o, int channel) {
    if (channel < o.slowChannels) {
        return HookKind::Slow;
    }
    if (channel < o.slowChannels + o.failingChannels) {
        return HookKind::Failing;
    }
    return channel < o.slowChannels + o.failingChannels + o.deadChannels ? HookKind::Dead
                                                                         : HookKind::Normal;
}

std::string prepareBody(const Run& run, int channel, std::uint16_t hookPort) {
    if (run.opts.mode != Mode::Hooks) {
        return "{}";
    }
    const auto kind = hookKind(run.opts, channel);
    const auto port = kind == HookKind::Slow      ? run.slowHookPort
                      : kind == HookKind::Failing ? run.refusedPort
                      : kind == HookKind::Dead    ? run.deadHookPort
                                                  : hookPort;
    return "{\"subscriber_message_hook_url\":\"http://127.0.0.1:" + std::to_string(port) +
           "/hook\"}";
}

net::awaitable<error_code> prepareChannels(Run* run, HttpClient& ctl, std::uint16_t hookPort) {
    const auto target = run->opts.target;
    if (!PreparesChannels(target)) {
        // The server makes a channel on first use: loadgen picks ids no other run uses.
        auto runId = std::uint64_t(nowNs());
        for (int c = 0; c < run->opts.channels; ++c) {
            auto id = PickChannelId(runId, c);
            auto paths = PathsFor(target, id, id);
            run->channels.push_back({id, paths.publish, paths.show, paths.subscribe});
        }
        std::cerr << "channel ids " << PickChannelId(runId, 0) << " to "
                  << PickChannelId(runId, run->opts.channels - 1) << "\n";
        co_return error_code{};
    }
    for (int c = 0; c < run->opts.channels; ++c) {
        auto request = FormatRequest("POST", "/channel/prepare", run->control.host,
                                     prepareBody(*run, c, hookPort));
        HttpResponse reply;
        auto ec = co_await ctl.RoundTrip(request, reply);
        if (ec) {
            co_return ec;
        }
        auto pub = JsonString(reply.body, "publisher_token");
        auto sub = JsonString(reply.body, "subscriber_token");
        if (reply.status != 200 || !pub || !sub) {
            co_return protocolError();
        }
        auto paths = PathsFor(target, *pub, *sub);
        run->channels.push_back({*pub, paths.publish, paths.show, paths.subscribe});
    }
    co_return error_code{};
}

// Waits until every channel shows its share of the subscribers as listeners.
net::awaitable<bool> waitListeners(Run* run, HttpClient& ctl) {
    auto want = run->opts.subscribers / run->opts.channels;
    auto start = nowNs();
    // How long an estimate must stay put to be taken: 2 s for the first channel, then (the
    // server has had that long to register everyone) a tenth of a second for each of the rest.
    double window = 2.0;
    int estimated = 0;
    for (const auto& ch : run->channels) {
        auto request = FormatRequest("GET", ch.showTarget, run->control.host, "",
                                     ShowHeaders(run->opts.target));
        std::int64_t last = -1;
        auto lastChange = nowNs();
        for (;;) {
            HttpResponse reply;
            auto ec = co_await ctl.RoundTrip(request, reply);
            if (ec) {
                co_return false;
            }
            auto listeners = ListenersFromShow(run->opts.target, reply.status, reply.body);
            if (!listeners) {
                std::cerr << "show answered " << reply.status << ": " << reply.body << "\n";
                co_return false;
            }
            if (*listeners == want) {
                break;
            }
            auto now = nowNs();
            if (*listeners != last) {
                last = *listeners;
                lastChange = now;
            }
            // Every subscriber got its 101 before this wait began; a server whose count is
            // only an estimate is taken as ready once the estimate stops moving.
            if (!ListenerCountIsExact(run->opts.target) &&
                (last > 0 || secondsSince(start, now) > 2) &&
                secondsSince(lastChange, now) > window) {
                if (estimated++ == 0) {
                    std::cerr << "the server counts " << last << " of " << want << " listeners on "
                              << ch.showTarget << "; going on\n";
                }
                window = 0.1;
                break;
            }
            if (secondsSince(start, now) > run->opts.timeout) {
                std::cerr << "listeners stuck at " << ch.showTarget << ": " << reply.body << "\n";
                co_return false;
            }
            co_await sleepFor(std::chrono::milliseconds(20));
        }
    }
    if (estimated > 1) {
        std::cerr << "went on with an estimated count on " << estimated << " channels\n";
    }
    co_return true;
}

net::awaitable<bool> connectAll(Run* run) {
    const auto& o = run->opts;
    // With connectParallel 64 and 4 threads there are 16 lanes per thread. The lower bound of 1
    // matters when threads outnumber the wanted parallelism: 2 over 4 threads would give 0 lanes,
    // and nobody would be connected.
    int lanes = std::max(1, o.connectParallel / o.threads);
    for (int t = 0; t < o.threads; ++t) {
        for (int lane = 0; lane < lanes; ++lane) {
            net::co_spawn(run->pool->At(t), connectLane(run, t, lane, lanes), net::detached);
        }
    }
    // Failures count as settled, so a refused subscriber ends the wait with a clear message
    // instead of letting it run into the limit.
    auto settled = [run] {
        return sumOver(*run, [](ThreadStats& s) { return s.connected.load() + s.failed.load(); });
    };
    auto done = co_await waitForCount(settled, std::uint64_t(o.subscribers), o.drain, o.timeout);
    auto failed = sumOver(*run, [](ThreadStats& s) { return s.failed.load(); });
    if (!done || failed > 0) {
        // Lanes look at this flag before each new subscriber, so they begin no further
        // connections.
        run->stopping = true;
        std::cerr << "connecting failed: " << failed << " failed, " << settled() << " of "
                  << o.subscribers << " settled\n";
        co_return false;
    }
    co_return true;
}

// One publisher: takes the next sequence number, waits for its slot when paced, publishes,
// and sends the next request only when the answer has come.
net::awaitable<void> publisher(Run* run, std::shared_ptr<HttpClient> client, std::string host) {
    const auto& o = run->opts;
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        auto seq = run->nextSeq++;
        if (seq >= o.texts || run->stopping) {
            break;
        }
        if (o.rate > 0) {
            auto offset = std::chrono::nanoseconds(std::int64_t(double(seq) * 1e9 / o.rate));
            timer.expires_at(std::chrono::steady_clock::time_point(
                std::chrono::nanoseconds(run->publishStartNs) + offset));
            auto [tec] = co_await timer.async_wait(useTuple);
            (void)tec;
        }
        Stamp stamp{std::uint64_t(seq), nowNs(), 0};
        auto request =
            FormatRequest("POST", run->channels[std::size_t(seq % o.channels)].publishTarget, host,
                          FormatText(stamp, std::size_t(o.size)));
        HttpResponse reply;
        auto ec = co_await client->RoundTrip(request, reply);
        auto now = nowNs();
        if (ec) {
            ++run->publishErrors;
            break;
        }
        if (!PublishAccepted(o.target, reply.status)) {
            ++run->publishNon200;
        }
        run->publishLatencies.push_back(now - stamp.sentNs);
        run->lastReplyNs = now;
    }
    ++run->publishersDone;
}

// A small JSON object written member by member.
class JsonLine {
public:
    // The constraint keeps this overload to integer types; a double goes to the next one and is
    // written with one decimal.
    template <typename T>
    requires std::is_integral_v<T> JsonLine& Add(std::string_view key, T v) {
        return Raw(key, std::to_string(v));
    }
    JsonLine& Add(std::string_view key, double v) {
        std::array<char, 32> buf{};
        std::snprintf(buf.data(), buf.size(), "%.1f", v);
        return Raw(key, buf.data());
    }
    JsonLine& Text(std::string_view key, std::string_view v) {
        std::string quoted = "\"";
        for (char c : v) {
            if (c == '"' || c == '\\') {
                quoted += '\\';
            }
            // The cast matters where char is signed: bytes of a UTF-8 sequence would be negative
            // and be taken for control characters. Real control characters, line breaks included,
            // become spaces, so the object stays on one line.
            quoted += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
        }
        return Raw(key, quoted + "\"");
    }
    JsonLine& Latency(std::string_view key, const LatencySummary& s) {
        JsonLine inner;
        inner.Add("p50", s.p50Us).Add("p99", s.p99Us).Add("max", s.maxUs).Add("count", s.count);
        return Raw(key, inner.Str());
    }
    JsonLine& Raw(std::string_view key, std::string_view value) {
        // The opening brace is written with the first member, and the closing one is added by Str
        // to its copy. The value goes in as it is and has to be valid JSON already. Adding a = 1
        // and b = 2 gives {"a":1,"b":2}.
        body_ += body_.empty() ? "{" : ",";
        body_.append("\"").append(key).append("\":").append(value);
        return *this;
    }
    std::string Str() const { return body_.empty() ? "{}" : body_ + "}"; }

private:
    std::string body_;
};

// Collects what the stopped subscriber threads saw.
struct Totals {
    std::uint64_t unparsable = 0, misrouted = 0, protocolErrors = 0, ended = 0, unique = 0,
                  duplicates = 0;
    std::string firstError;
    std::vector<std::int64_t> latencies;
};

// Reads the plain per-thread fields, so it may run only after Pool::Stop has joined the threads.
Totals collect(Run& run) {
    Totals t;
    for (auto& st : run.stats) {
        t.unparsable += st->unparsable;
        t.misrouted += st->misrouted;
        t.protocolErrors += st->protocolErrors;
        t.ended += st->ended;
        if (t.firstError.empty()) {
            t.firstError = st->firstError;
        }
        t.latencies.insert(t.latencies.end(), st->latencies.begin(), st->latencies.end());
    }
    // The handshakes mode puts no subscribers in these lists, so its unique and duplicate counts
    // stay 0.
    for (auto& list : run.subs) {
        for (auto& sub : list) {
            t.unique += sub->tracker.Unique();
            t.duplicates += sub->tracker.Duplicates();
        }
    }
    return t;
}

int emit(const JsonLine& json, const std::string& human, bool clean) {
    // The JSON line goes to standard output and the readable one to standard error, so a script
    // can take the first alone. The value returned ends up as the exit code of the process.
    std::cout << json.Str() << std::endl;
    std::cerr << human << (clean ? "" : "  [FAULTS]") << std::endl;
    return clean ? 0 : 1;
}

JsonLine commonFields(const Run& run, std::string_view mode) {
    JsonLine j;
    j.Text("mode", mode)
        .Add("subscribers", run.opts.subscribers)
        .Add("channels", run.opts.channels);
    return j;
}

// The format may use up to four conversions, all for doubles; unused trailing arguments are
// ignored by snprintf. Text beyond 255 characters is cut off.
std::string fmt(const char* format, double a, double b = 0, double c = 0, double d = 0) {
    std::array<char, 256> buf{};
    std::snprintf(buf.data(), buf.size(), format, a, b, c, d);
    return buf.data();
}

// Connects the controller, prepares the channels, connects the subscribers and waits until the
// server counts them all. False, with the reason on standard error, when a step fails.
net::awaitable<bool> setUp(Run* run, HttpClient& ctl, std::uint16_t hookPort) {
    auto ec = co_await ctl.Connect(run->control.address);
    if (ec) {
        std::cerr << "cannot connect to the server: " << ec.message() << "\n";
        co_return false;
    }
    ec = co_await prepareChannels(run, ctl, hookPort);
    if (ec) {
        std::cerr << "prepare failed: " << ec.message() << "\n";
        co_return false;
    }
    auto connected = co_await connectAll(run);
    if (!connected) {
        co_return false;
    }
    auto listening = co_await waitListeners(run, ctl);
    if (!listening) {
        std::cerr << "the server never counted every listener\n";
    }
    co_return listening;
}

double mainThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

const Endpoint& publishNode(const Run& run, int publisher) {
    return run.publishTo[std::size_t(publisher) % run.publishTo.size()];
}

std::string portList(const std::vector<std::uint16_t>& ports) {
    std::string out = "[";
    for (auto p : ports) {
        out += (out.size() > 1 ? "," : "") + std::to_string(p);
    }
    return out + "]";
}

net::awaitable<int> runFanout(Run* run) {
    const auto& o = run->opts;
    auto ex = co_await net::this_coro::executor;
    HttpClient ctl(ex);
    auto connectStart = nowNs();
    auto ready = co_await setUp(run, ctl, 0);
    if (!ready) {
        co_return 1;
    }
    auto connectS = secondsSince(connectStart, nowNs());
    std::vector<std::shared_ptr<HttpClient>> clients;
    for (int p = 0; p < o.publishers; ++p) {
        auto client = std::make_shared<HttpClient>(ex);
        auto ec = co_await client->Connect(publishNode(*run, p).address);
        if (ec) {
            std::cerr << "publisher cannot connect: " << ec.message() << "\n";
            co_return 1;
        }
        clients.push_back(client);
    }
    run->publishLatencies.reserve(std::size_t(o.texts));
    // A mark for whoever samples the servers: the publishing phase begins now.
    std::cerr << "publishing" << std::endl;
    std::vector<double> cpuBefore;
    for (int i = 0; i < run->pool->Size(); ++i) {
        cpuBefore.push_back(run->pool->CpuSeconds(i));
    }
    auto mainCpuBefore = mainThreadCpuSeconds();
    run->publishStartNs = nowNs();
    for (int p = 0; p < o.publishers; ++p) {
        net::co_spawn(ex, publisher(run, clients[std::size_t(p)], publishNode(*run, p).host),
                      net::detached);
    }
    auto publishersDone = [run] { return std::uint64_t(run->publishersDone); };
    auto published =
        co_await waitForCount(publishersDone, std::uint64_t(o.publishers), o.timeout, o.timeout);
    std::uint64_t expected = std::uint64_t(o.subscribers / o.channels) * std::uint64_t(o.texts);
    auto delivered = [run] {
        return sumOver(*run, [](ThreadStats& s) { return s.delivered.load(); });
    };
    auto drained = co_await waitForCount(delivered, expected, o.drain, o.timeout);
    std::cerr << "delivered" << std::endl;  // the end of the phase "publishing" began
    // How busy each subscriber thread and the publishers' thread were meanwhile: a thread near
    // 1.0 means loadgen itself may be what limits the figures.
    const auto phaseS = secondsSince(run->publishStartNs, nowNs());
    std::string busy = "[";
    for (int i = 0; i < run->pool->Size(); ++i) {
        busy += fmt(i == 0 ? "%.2f" : ",%.2f",
                    (run->pool->CpuSeconds(i) - cpuBefore[std::size_t(i)]) / phaseS);
    }
    busy += "]";
    const auto mainBusy = (mainThreadCpuSeconds() - mainCpuBefore) / phaseS;
    run->stopping = true;
    run->pool->Stop();

    auto t = collect(*run);
    auto lastDelivery = std::int64_t(0);
    for (auto& st : run->stats) {
        lastDelivery = std::max(lastDelivery, st->lastNs.load());
    }
    auto publishS = secondsSince(run->publishStartNs, run->lastReplyNs);
    auto deliverS = secondsSince(run->publishStartNs, lastDelivery);
    auto replies = run->publishLatencies.size();
    auto latency = Summarize(t.latencies);
    auto publishLatency = Summarize(run->publishLatencies);
    auto lost = expected - std::min(expected, t.unique);
    auto rps = publishS > 0 ? double(replies) / publishS : 0.0;
    auto dps = deliverS > 0 ? double(t.unique + t.duplicates) / deliverS : 0.0;

    auto json = commonFields(*run, "fanout");
    json.Add("publishers", o.publishers).Add("texts", o.texts).Add("size", o.size);
    json.Raw("subscribe_ports", portList(o.subscribePorts));
    json.Raw("publish_ports", portList(o.publishPorts));
    json.Add("rate", o.rate).Add("threads", o.threads).Add("connect_s", connectS);
    json.Add("publish_s", publishS).Add("publish_rps", rps).Add("expected", expected);
    json.Add("delivered", t.unique + t.duplicates).Add("deliveries_per_s", dps);
    json.Latency("latency_us", latency).Latency("publish_latency_us", publishLatency);
    json.Add("lost", lost).Add("duplicated", t.duplicates).Add("misrouted", t.misrouted);
    json.Add("unparsable", t.unparsable).Add("publish_errors", run->publishErrors);
    json.Add("publish_non200", run->publishNon200).Add("protocol_errors", t.protocolErrors);
    json.Add("disconnected", t.ended);
    json.Raw("subscriber_threads_busy", busy);
    json.Raw("publisher_thread_busy", fmt("%.2f", mainBusy));
    if (!t.firstError.empty()) {
        json.Text("first_error", t.firstError);
    }
    bool clean = published && drained && lost == 0 && t.duplicates == 0 && t.misrouted == 0 &&
                 t.unparsable == 0 && run->publishErrors == 0 && run->publishNon200 == 0 &&
                 t.protocolErrors == 0 && t.ended == 0;
    auto human = "fanout N=" + std::to_string(o.subscribers) + " C=" + std::to_string(o.channels) +
                 " P=" + std::to_string(o.publishers) + " M=" + std::to_string(o.texts) +
                 fmt(": %.0f publishes/s, %.0f deliveries/s, latency p50 %.2f ms p99 %.2f ms", rps,
                     dps, latency.p50Us / 1000, latency.p99Us / 1000) +
                 fmt(" max %.2f ms; publish answer p50 %.2f ms p99 %.2f ms", latency.maxUs / 1000,
                     publishLatency.p50Us / 1000, publishLatency.p99Us / 1000) +
                 ", lost " + std::to_string(lost) + ", duplicated " + std::to_string(t.duplicates);
    co_return emit(json, human, clean);
}

// A KiB field of /proc/PID/status such as "VmRSS:" or "VmHWM:" (the peak); -1 when unreadable.
long readStatusKb(int pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) {
            return std::stol(line.substr(field.size()));
        }
    }
    return -1;
}

long readOneRssKb(int pid) {
    return readStatusKb(pid, "VmRSS:");
}

// VmRSS of `pid` plus that of its direct children, for servers whose workers are forked
// processes (a single-process server has none). Pages shared between them count in each.
long readRssKb(int pid) {
    auto total = readOneRssKb(pid);
    if (total < 0) {
        return total;
    }
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    int child = 0;
    // If the list cannot be read, the loop adds nothing and the total is that of the process
    // alone.
    while (children >> child) {
        // A child may end between the listing and this read and then yields -1, which must not be
        // subtracted from the total.
        total += std::max(0L, readOneRssKb(child));
    }
    return total;
}

// Pages of memory the kernel holds for TCP sockets ("mem" on the TCP line of sockstat).
long readTcpMemPages() {
    std::ifstream in("/proc/net/sockstat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("TCP:")) {
            // The rest of the line is pairs of a name and a number: from "inuse 5 orphan 0 tw 2
            // alloc 7 mem 3" the result is 3.
            std::istringstream words(line.substr(4));
            std::string name;
            long value = 0;
            while (words >> name >> value) {
                if (name == "mem") {
                    return value;
                }
            }
        }
    }
    return -1;
}

net::awaitable<int> runIdle(Run* run) {
    const auto& o = run->opts;
    auto ex = co_await net::this_coro::executor;
    HttpClient ctl(ex);
    // Taken before setUp, so the growth also covers the channels and the control connection, not
    // the subscribers alone. Without a server pid both readings are -1 and the growth comes out as
    // 0.
    auto rssBefore = o.serverPid ? readRssKb(o.serverPid) : -1;
    auto memBefore = readTcpMemPages();
    auto start = nowNs();
    auto ready = co_await setUp(run, ctl, 0);
    if (!ready) {
        co_return 1;
    }
    auto connectS = secondsSince(start, nowNs());
    co_await sleepFor(std::chrono::milliseconds(std::int64_t(o.settle * 1000)));
    auto rssAfter = o.serverPid ? readRssKb(o.serverPid) : -1;
    auto memAfter = readTcpMemPages();
    auto n = std::max(1, o.subscribers);
    // RSS is in KiB, so a growth of 40000 KiB over 10000 subscribers is 40000 * 1024 / 10000 =
    // 4096 bytes each.
    auto perSub = double(rssAfter - rssBefore) * 1024.0 / n;

    auto json = commonFields(*run, "idle");
    json.Add("connect_s", connectS).Add("handshakes_per_s", connectS > 0 ? n / connectS : 0.0);
    json.Add("server_rss_before_kb", rssBefore).Add("server_rss_after_kb", rssAfter);
    json.Add("rss_per_subscriber_bytes", perSub);
    // System-wide: pages the kernel holds in TCP buffers, for both ends of every loopback socket.
    json.Add("tcp_mem_pages_before", memBefore).Add("tcp_mem_pages_after", memAfter);
    auto human = "idle N=" + std::to_string(o.subscribers) +
                 fmt(": connected in %.2f s; server RSS %.0f -> %.0f KiB, %.0f bytes/subscriber",
                     connectS, double(rssBefore), double(rssAfter), perSub);
    // This mode measures and does not judge, so a run that got through setUp is reported as clean.
    auto rc = emit(json, human, true);
    // The report is already out; the pool keeps running for the hold time, so the connections stay
    // open and pings are still answered while the server is being looked at.
    co_await sleepFor(std::chrono::milliseconds(std::int64_t(o.hold * 1000)));
    run->pool->Stop();
    co_return rc;
}

net::awaitable<int> runHandshakes(Run* run) {
    const auto& o = run->opts;
    auto ex = co_await net::this_coro::executor;
    HttpClient ctl(ex);
    auto ec = co_await ctl.Connect(run->control.address);
    if (!ec) {
        ec = co_await prepareChannels(run, ctl, 0);
    }
    if (ec) {
        std::cerr << "setting up failed: " << ec.message() << "\n";
        co_return 1;
    }
    auto start = nowNs();
    for (int k = 0; k < o.parallel; ++k) {
        net::co_spawn(run->pool->At(k % o.threads), handshakeLane(run, k % o.threads),
                      net::detached);
    }
    auto settled = [run] {
        return sumOver(*run, [](ThreadStats& s) { return s.cycles.load() + s.failed.load(); });
    };
    auto done = co_await waitForCount(settled, std::uint64_t(o.handshakes), o.drain, o.timeout);
    run->stopping = true;
    run->pool->Stop();
    auto t = collect(*run);
    auto cycles = sumOver(*run, [](ThreadStats& s) { return s.cycles.load(); });
    auto failed = sumOver(*run, [](ThreadStats& s) { return s.failed.load(); });
    std::int64_t last = start;
    for (auto& st : run->stats) {
        last = std::max(last, st->lastNs.load());
    }
    auto elapsed = secondsSince(start, last);
    auto rate = elapsed > 0 ? double(cycles) / elapsed : 0.0;

    JsonLine json;
    json.Text("mode", "handshakes")
        .Add("parallel", o.parallel)
        .Add("handshakes", o.handshakes)
        .Add("completed", cycles);
    json.Add("failed", failed).Add("elapsed_s", elapsed).Add("handshakes_per_s", rate);
    json.Add("protocol_errors", t.protocolErrors);
    if (!t.firstError.empty()) {
        json.Text("first_error", t.firstError);
    }
    auto human = "handshakes K=" + std::to_string(o.parallel) +
                 fmt(": %.0f upgrade+close cycles/s (%.0f done, %.0f failed)", rate, double(cycles),
                     double(failed));
    co_return emit(json, human, done && failed == 0 && t.protocolErrors == 0);
}

void onHookPost(Run* run, std::string_view body, HookKind kind) {
    auto& h = run->hook;
    auto now = nowNs();
    if (kind == HookKind::Normal) {
        h.lastNs.store(now, relaxed);
    }
    auto stamp = ParseText(body);
    std::lock_guard guard(h.lock);
    if (!stamp) {
        ++h.unparsable;
        return;
    }
    if (stamp->origin >= h.trackers.size()) {
        ++h.outOfRange;
        return;
    }
    auto outcome = h.trackers[stamp->origin].Record(stamp->seq);
    if (outcome == DeliveryTracker::Outcome::OutOfRange) {
        ++h.outOfRange;
        return;
    }
    (kind == HookKind::Slow   ? h.slowReceived
     : kind == HookKind::Dead ? h.deadReceived
                              : h.received)
        .fetch_add(1, relaxed);
    if (outcome == DeliveryTracker::Outcome::Duplicate) {
        return;
    }
    if (kind == HookKind::Normal) {
        h.latencies.push_back(now - stamp->sentNs);
    }
    if (run->opts.burst || kind == HookKind::Dead) {
        return;  // nothing is paced by arrivals
    }
    // The subscriber whose text arrived sends its next one: `depth` texts in flight each.
    auto sub = run->byIndex[stamp->origin];
    net::post(sub->sock.get_executor(), [sub] { sendHookText(sub); });
}

// Counts a connection of the normal hook open while it lives.
class OpenConnection {
public:
    explicit OpenConnection(HookState& h) : h_(h) {
        auto now = h_.open.fetch_add(1, relaxed) + 1;
        auto max = h_.maxOpen.load(relaxed);
        while (now > max && !h_.maxOpen.compare_exchange_weak(max, now, relaxed)) {
        }
    }
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;
    ~OpenConnection() { h_.open.fetch_sub(1, relaxed); }

private:
    HookState& h_;
};

// One connection of a hook server: answers every POST with 200 and an empty body; the slow one
// answers each --slow-ms after it arrived; the dead one reads every POST and answers none.
net::awaitable<void> hookServe(Run* run, tcp::socket sock, HookKind kind) {
    static constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    std::optional<OpenConnection> counted;
    if (kind == HookKind::Normal) {
        counted.emplace(run->hook);
    }
    ByteBuffer in;
    RequestReader reader;
    std::string out;
    for (;;) {
        HttpRequest req;
        auto status = reader.Next(in, req);
        if (status == ParseStatus::Done) {
            onHookPost(run, req.body, kind);
            if (kind != HookKind::Dead) {
                out.append(ok);
            }
            if (kind == HookKind::Slow) {
                co_await sleepFor(std::chrono::milliseconds(std::int64_t(run->opts.slowMs)));
            }
            continue;
        }
        if (status == ParseStatus::Error) {
            std::lock_guard guard(run->hook.lock);
            ++run->hook.badRequests;
            co_return;
        }
        if (status == ParseStatus::Continue && kind != HookKind::Dead) {
            out.append(goOn);
        }
        if (!out.empty()) {
            auto [wec, wn] = co_await net::async_write(sock, net::buffer(out), useTuple);
            out.clear();
            if (wec) {
                co_return;
            }
        }
        auto room = in.Prepare(16384);
        auto [ec, n] =
            co_await sock.async_read_some(net::buffer(room.data(), room.size()), useTuple);
        if (ec) {
            co_return;
        }
        in.Commit(n);
    }
}

// Accepts on `acceptor` and serves each connection on the next thread of the hook pool.
net::awaitable<void> hookAccept(Run* run, std::shared_ptr<tcp::acceptor> acceptor, HookKind kind) {
    for (int next = 0;; ++next) {
        net::any_io_executor ex = run->hookPool->At(next % run->hookPool->Size()).get_executor();
        auto [ec, sock] = co_await acceptor->async_accept(ex, useTuple);
        if (ec) {
            co_return;
        }
        if (kind == HookKind::Normal) {
            run->hook.connections.fetch_add(1, relaxed);
        } else if (kind == HookKind::Dead) {
            run->hook.deadConnections.fetch_add(1, relaxed);
        }
        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        net::co_spawn(ex, hookServe(run, std::move(sock), kind), net::detached);
    }
}

// What the controller samples while the texts go out: the server's hook gauge (with
// --metrics-port) and its resident memory (with --server-pid).
struct HookSamples {
    std::int64_t inFlightMax = -1;   // switchboard_hook_posts_in_flight, at most
    std::int64_t droppedAtEnd = -1;  // switchboard_hook_posts_total{outcome="dropped",...}
    long rssBeforeKb = -1;
    long rssPeakKb = -1;
    std::uint64_t polls = 0;
};

class MetricsPoll {
public:
    MetricsPoll(net::any_io_executor ex, const Run& run) : client_(std::move(ex)), run_(run) {}

    // One GET /metrics; false once the admin port cannot be reached.
    net::awaitable<bool> Sample(HookSamples& out) {
        if (!connected_) {
            auto ec = co_await client_.Connect(
                tcp::endpoint(run_.control.address.address(), run_.opts.metricsPort));
            if (ec) {
                co_return false;
            }
            connected_ = true;
            request_ = FormatRequest("GET", "/metrics",
                                     "127.0.0.1:" + std::to_string(run_.opts.metricsPort), "");
        }
        HttpResponse reply;
        auto ec = co_await client_.RoundTrip(request_, reply);
        if (ec || reply.status != 200) {
            co_return false;
        }
        auto inFlight = MetricSum(reply.body, "switchboard_hook_posts_in_flight");
        out.inFlightMax = std::max(out.inFlightMax, inFlight.value_or(-1));
        // Summed over whatever further labels a dropped POST carries (a reason, say).
        out.droppedAtEnd =
            MetricSum(reply.body, "switchboard_hook_posts_total", R"(outcome="dropped")")
                .value_or(-1);
        ++out.polls;
        co_return true;
    }

private:
    HttpClient client_;
    const Run& run_;
    std::string request_;
    bool connected_ = false;
};

int finishHooks(Run& run, std::uint64_t expected, std::int64_t start, bool drained,
                const HookSamples& samples, const std::string& hookBusy) {
    const auto& o = run.opts;
    auto& h = run.hook;
    std::uint64_t unique = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t slowDuplicates = 0;
    std::uint64_t deadUnique = 0;
    for (std::size_t i = 0; i < h.trackers.size(); ++i) {
        const auto& tr = h.trackers[i];
        const auto kind = hookKind(o, int(i) % o.channels);
        if (kind == HookKind::Normal) {
            unique += tr.Unique();
            duplicates += tr.Duplicates();
        } else if (kind == HookKind::Slow) {
            slowDuplicates += tr.Duplicates();
        } else if (kind == HookKind::Dead) {
            deadUnique += tr.Unique();
        }
    }
    std::uint64_t sent = 0;
    std::uint64_t deadSent = 0;
    for (const auto& subs : run.subs) {
        for (const auto& sub : subs) {
            const auto kind = hookKind(o, sub->channel);
            if (kind == HookKind::Normal) {
                sent += std::uint64_t(sub->sent);
            } else if (kind == HookKind::Dead) {
                deadSent += std::uint64_t(sub->sent);
            }
        }
    }
    auto elapsed = secondsSince(start, h.lastNs.load());
    auto rate = elapsed > 0 ? double(unique + duplicates) / elapsed : 0.0;
    auto latency = Summarize(h.latencies);
    auto lost = expected - std::min(expected, unique);
    auto t = collect(run);
    auto json = commonFields(run, "hooks");
    json.Add("texts_per_subscriber", o.texts).Add("depth", o.depth).Add("size", o.size);
    json.Add("size_max", o.sizeMax < 0 ? o.size : o.sizeMax).Add("burst", int(o.burst));
    json.Add("expected", expected).Add("sent", sent).Add("received", unique + duplicates);
    json.Add("elapsed_s", elapsed).Add("elapsed_ms", elapsed * 1000);
    json.Add("hook_posts_per_s", rate);
    json.Latency("latency_us", latency).Add("lost", lost).Add("duplicated", duplicates);
    json.Add("unparsable", h.unparsable).Add("out_of_range", h.outOfRange);
    json.Add("bad_requests", h.badRequests).Add("hook_connections", h.connections.load());
    json.Add("hook_connections_max_open", h.maxOpen.load());
    json.Add("server_posts_in_flight_max", samples.inFlightMax);
    json.Add("server_posts_dropped", samples.droppedAtEnd).Add("metrics_polls", samples.polls);
    json.Add("server_rss_before_kb", samples.rssBeforeKb);
    json.Add("server_rss_peak_kb", samples.rssPeakKb);
    json.Add("protocol_errors", t.protocolErrors).Add("disconnected", t.ended);
    json.Add("slow_channels", o.slowChannels).Add("slow_ms", o.slowMs);
    json.Add("slow_received", h.slowReceived.load()).Add("slow_duplicated", slowDuplicates);
    json.Add("failing_channels", o.failingChannels).Add("failing_sent", h.failingSent.load());
    json.Add("dead_channels", o.deadChannels).Add("dead_sent", deadSent);
    json.Add("dead_received", deadUnique).Add("dead_connections", h.deadConnections.load());
    json.Add("hook_threads", o.hookThreads).Raw("hook_threads_busy", hookBusy);
    auto human = "hooks N=" + std::to_string(o.subscribers) + " M=" + std::to_string(o.texts) +
                 (o.burst ? " (burst)" : "") +
                 fmt(": %.0f hook POSTs/s, latency p50 %.2f ms p99 %.2f ms", rate,
                     latency.p50Us / 1000, latency.p99Us / 1000) +
                 ", sent " + std::to_string(sent) + ", lost " + std::to_string(lost) +
                 ", duplicated " + std::to_string(duplicates) + ", connections " +
                 std::to_string(h.connections.load()) + " (" + std::to_string(h.maxOpen.load()) +
                 " at once)";
    if (o.slowChannels + o.failingChannels > 0) {
        human += "; slow hook got " + std::to_string(h.slowReceived.load()) + ", " +
                 std::to_string(h.failingSent.load()) + " sent to the refusing hook";
    }
    if (o.deadChannels > 0) {
        human +=
            "; dead hook got " + std::to_string(deadUnique) + " of " + std::to_string(deadSent);
    }
    if (samples.rssPeakKb >= 0) {
        human += fmt("; server RSS %.0f -> peak %.0f KiB", double(samples.rssBeforeKb),
                     double(samples.rssPeakKb));
    }
    return emit(json, human,
                drained && lost == 0 && duplicates == 0 && slowDuplicates == 0 &&
                    h.unparsable == 0 && h.outOfRange == 0 && h.badRequests == 0 &&
                    t.protocolErrors == 0 && t.ended == 0);
}

// A subscriber of a channel whose hook refuses connections or never answers: no POST arrives
// to pace it, so it sends one text every --failing-interval-ms until it has sent its share or
// the run stops.
net::awaitable<void> sendUnpaced(std::shared_ptr<Subscriber> sub) {
    const auto interval = std::chrono::milliseconds(std::int64_t(sub->run->opts.failingIntervalMs));
    const bool refused = hookKind(sub->run->opts, sub->channel) == HookKind::Failing;
    while (!sub->run->stopping && sub->sent < sub->run->opts.texts) {
        sendHookText(sub);
        if (refused) {
            sub->run->hook.failingSent.fetch_add(1, relaxed);
        }
        co_await sleepFor(interval);
    }
}

net::awaitable<int> runHooks(Run* run, std::uint16_t hookPort) {
    const auto& o = run->opts;
    auto ex = co_await net::this_coro::executor;
    HttpClient ctl(ex);
    auto ready = co_await setUp(run, ctl, hookPort);
    if (!ready) {
        co_return 1;
    }
    HookSamples samples;
    MetricsPoll metrics(ex, *run);
    bool polling = false;
    if (o.metricsPort != 0) {
        polling = co_await metrics.Sample(samples);
    }
    if (o.metricsPort != 0 && !polling) {
        std::cerr << "cannot read /metrics on port " << o.metricsPort << "\n";
        co_return 1;
    }
    if (o.serverPid) {
        samples.rssBeforeKb = readRssKb(o.serverPid);
    }
    auto hookCpu = [run] {
        std::vector<double> cpu;
        for (int i = 0; i < run->hookPool->Size(); ++i) {
            cpu.push_back(run->hookPool->CpuSeconds(i));
        }
        return cpu;
    };
    const auto cpuBefore = hookCpu();
    auto cpuAtLastChange = cpuBefore;
    auto start = nowNs();
    for (int t = 0; t < o.threads; ++t) {
        net::post(run->pool->At(t), [run, t] {
            for (auto& sub : run->subs[std::size_t(t)]) {
                const auto kind = hookKind(run->opts, sub->channel);
                if (run->opts.burst && kind != HookKind::Failing) {
                    // All of its texts at once: one write of every frame.
                    for (std::int64_t k = 0; k < run->opts.texts; ++k) {
                        sendHookText(sub);
                    }
                } else if (kind == HookKind::Failing || kind == HookKind::Dead) {
                    net::co_spawn(sub->sock.get_executor(), sendUnpaced(sub), net::detached);
                } else {
                    for (int d = 0; d < run->opts.depth; ++d) {
                        sendHookText(sub);
                    }
                }
            }
        });
    }
    std::uint64_t normal = 0;
    for (int i = 0; i < o.subscribers; ++i) {
        normal += hookKind(o, i % o.channels) == HookKind::Normal ? 1 : 0;
    }
    auto expected = normal * std::uint64_t(o.texts);
    // Waits for every text at the normal hook, until nothing has moved for --drain seconds or
    // --timeout has passed, sampling the server meanwhile.
    bool drained = false;
    auto lastChange = start;
    auto last = run->hook.received.load();
    for (;;) {
        if (polling) {
            polling = co_await metrics.Sample(samples);
        }
        auto c = run->hook.received.load();
        if (c >= expected) {
            drained = true;
            break;
        }
        auto now = nowNs();
        if (c != last) {
            last = c;
            lastChange = now;
            cpuAtLastChange = hookCpu();
        }
        if (secondsSince(lastChange, now) > o.drain || secondsSince(start, now) > o.timeout) {
            break;
        }
        co_await sleepFor(std::chrono::milliseconds(5));
    }
    if (polling) {
        polling = co_await metrics.Sample(samples);  // the dropped counter at the end
    }
    if (o.serverPid) {
        samples.rssPeakKb = readStatusKb(o.serverPid, "VmHWM:");
    }
    // How busy each hook thread was until the last arrival seen: near 1.0, the hook server may
    // be what limits the figures.
    const auto phaseS = std::max(1e-3, secondsSince(start, lastChange));
    std::string busy = "[";
    for (std::size_t i = 0; i < cpuBefore.size(); ++i) {
        busy += fmt(i == 0 ? "%.2f" : ",%.2f", (cpuAtLastChange[i] - cpuBefore[i]) / phaseS);
    }
    busy += "]";
    run->stopping = true;
    run->pool->Stop();
    run->hookPool->Stop();
    co_return finishHooks(*run, expected, start, drained, samples, busy);
}

int Main(const Options& opts) {
    raiseFileLimit();
    error_code ec;
    auto addr = net::ip::make_address(opts.host, ec);
    if (ec) {
        std::cerr << "bad --host " << opts.host << "\n";
        return 2;
    }
    Pool pool(opts.threads);
    auto run = std::make_unique<Run>();
    run->opts = opts;
    auto endpoint = [&](std::uint16_t port) {
        return Endpoint{
            tcp::endpoint(addr, port),
            (addr.is_v6() ? "[" + opts.host + "]" : opts.host) + ":" + std::to_string(port)};
    };
    for (auto port : opts.subscribePorts) {
        run->subscribeTo.push_back(endpoint(port));
    }
    for (auto port : opts.publishPorts) {
        run->publishTo.push_back(endpoint(port));
    }
    run->control = run->subscribeTo.front();
    run->pool = &pool;
    run->subs.resize(std::size_t(opts.threads));
    for (int t = 0; t < opts.threads; ++t) {
        run->stats.push_back(std::make_unique<ThreadStats>());
        if (opts.mode == Mode::Fanout) {
            run->stats.back()->latencies.reserve(std::size_t(opts.subscribers / opts.threads + 1) *
                                                 std::size_t(opts.texts));
        }
    }

    net::io_context main(1);
    Pool hookPool(opts.mode == Mode::Hooks ? opts.hookThreads : 0);
    run->hookPool = &hookPool;
    auto listen = [&hookPool]() {
        auto a = std::make_shared<tcp::acceptor>(hookPool.At(0));
        a->open(tcp::v4());
        a->set_option(tcp::acceptor::reuse_address(true));
        a->bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
        a->listen(4096);
        return a;
    };
    std::shared_ptr<tcp::acceptor> acceptor;
    if (opts.mode == Mode::Hooks) {
        acceptor = listen();
        run->byIndex.resize(std::size_t(opts.subscribers));
        run->hook.trackers.assign(std::size_t(opts.subscribers),
                                  DeliveryTracker(std::uint64_t(opts.texts)));
        run->hook.latencies.reserve(std::size_t(opts.subscribers) * std::size_t(opts.texts));
        net::co_spawn(hookPool.At(0), hookAccept(run.get(), acceptor, HookKind::Normal),
                      net::detached);
        if (opts.slowChannels > 0) {
            auto slow = listen();
            run->slowHookPort = slow->local_endpoint().port();
            net::co_spawn(hookPool.At(0), hookAccept(run.get(), slow, HookKind::Slow),
                          net::detached);
        }
        if (opts.deadChannels > 0) {
            auto dead = listen();
            run->deadHookPort = dead->local_endpoint().port();
            net::co_spawn(hookPool.At(0), hookAccept(run.get(), dead, HookKind::Dead),
                          net::detached);
        }
        if (opts.failingChannels > 0) {
            // A port that was just free and is closed again: connections to it are refused.
            tcp::acceptor closed(main, tcp::endpoint(net::ip::address_v4::loopback(), 0));
            run->refusedPort = closed.local_endpoint().port();
        }
    }

    int rc = 1;
    auto onDone = [&rc](std::exception_ptr e, int value) {
        rc = value;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::cerr << "loadgen: " << ex.what() << "\n";
            }
            rc = 1;
        }
    };
    switch (opts.mode) {
        case Mode::Fanout:
            net::co_spawn(main, runFanout(run.get()), onDone);
            break;
        case Mode::Idle:
            net::co_spawn(main, runIdle(run.get()), onDone);
            break;
        case Mode::Handshakes:
            net::co_spawn(main, runHandshakes(run.get()), onDone);
            break;
        case Mode::Hooks:
            net::co_spawn(main, runHooks(run.get(), acceptor->local_endpoint().port()), onDone);
            break;
    }
    main.run();
    pool.Stop();
    hookPool.Stop();
    // Thousands of sockets and suspended coroutines remain; the kernel closes the sockets at
    // exit, so the process ends here instead of unwinding them one by one.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(rc);
}

}  // namespace
}  // namespace loadgen

// The exit code is 0 for a clean run, 1 for faults or a failed run, and 2 when the options or the
// host are unusable or only the usage text was shown.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    loadgen::Options opts;
    std::string error;
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cerr << loadgen::Usage();
        return 2;
    }
    if (!loadgen::ParseOptions(args, opts, error)) {
        std::cerr << "loadgen: " << error << "\n" << loadgen::Usage();
        return 2;
    }
    return loadgen::Main(opts);
}
