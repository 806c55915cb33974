#pragma once

// One connection to Redis (hiredis' asynchronous context) driven by an Asio io_context: the
// context's readiness waits are waits on its socket, made through the hooks hiredis calls.
//
// A link is used on the thread that runs its io_context only; other threads reach it by
// posting there (Ask). Hiredis resolves no names here: Connect takes a literal address.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

struct redisAsyncContext;

namespace cluster {

namespace net = boost::asio;

// A reply as plain values. Failed: no reply came (the link is down or went down meanwhile).
struct Reply {
    enum class Kind : std::uint8_t { Failed, Nil, Integer, String, Status, Error, Array };
    Kind kind = Kind::Failed;
    long long integer = 0;
    std::string str;
    std::vector<Reply> elements;

    bool Ok() const { return kind != Kind::Failed && kind != Kind::Error; }
    bool Nil() const { return kind == Kind::Nil; }
};

using Args = std::vector<std::string>;
using ReplyFn = std::function<void(Reply)>;

class Link {
public:
    explicit Link(net::io_context& ctx);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Connects to the literal address ip:port; `done` gets an empty text once connected, else
    // what failed. `down` runs once when an established connection is lost.
    void Connect(const std::string& ip, int port, std::function<void(std::string)> done,
                 std::function<void()> down);
    bool Up() const { return up_; }

    // Ends the connection at once, whatever state it is in: every command still waiting gets
    // Failed, a connection still being made is told `why`, and `down` runs as for a loss. Hiredis
    // has no time-outs: this is how a hung Redis is let go of.
    void Drop(const std::string& why);

    // When the oldest command still waiting for its reply was sent; empty when none waits.
    std::optional<std::chrono::steady_clock::time_point> OldestWait() const;

    // Sends one command; `fn` gets its reply, Failed when the link is down or goes down first.
    // Commands leave and are answered in the order they are sent.
    void Command(const Args& args, ReplyFn fn);

    // Subscriptions: every reply to SUBSCRIBE and UNSUBSCRIBE and every message goes to the push
    // handler, in order. The handler is set before the first subscription.
    void SetPushHandler(std::function<void(const Reply&)> fn) { push_ = std::move(fn); }
    void Subscribe(const std::string& topic);
    void Unsubscribe(const std::string& topic);

private:
    static void addRead(void* self);
    static void delRead(void* self);
    static void addWrite(void* self);
    static void delWrite(void* self);
    static void cleanup(void* self);
    static void onConnect(const redisAsyncContext* ac, int status);
    static void onDisconnect(const redisAsyncContext* ac, int status);
    static void onReply(redisAsyncContext* ac, void* reply, void* fn);
    static void onPush(redisAsyncContext* ac, void* reply, void* self);

    void armRead();
    void armWrite();
    void send(const Args& args, void (*callback)(redisAsyncContext*, void*, void*), void* data);

    net::io_context& ctx_;
    redisAsyncContext* ac_ = nullptr;
    std::optional<net::posix::stream_descriptor> socket_;
    unsigned generation_ = 0;  // advanced whenever the socket is let go
    bool wantRead_ = false;
    bool wantWrite_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool up_ = false;
    // Send times of the commands waiting for their replies, oldest first: replies come in order.
    std::deque<std::chrono::steady_clock::time_point> waits_;
    std::function<void(std::string)> connected_;
    std::function<void()> down_;
    std::function<void(const Reply&)> push_;
};

// Runs `start(done)` on `ctx`'s thread; the awaiting coroutine resumes on its own executor with
// the value passed to `done`, which is called once.
template <class R, class Start>
net::awaitable<R> RunOn(net::io_context& ctx, Start start) {
    return net::async_initiate<const net::use_awaitable_t<>&, void(R)>(
        [&ctx](auto handler, Start s) {
            auto ex = net::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            net::post(ctx, [s = std::move(s), h, ex]() mutable {
                s([h, ex](R r) {
                    net::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
                });
            });
        },
        net::use_awaitable, std::move(start));
}

// One command on `link` from any thread.
net::awaitable<Reply> Ask(net::io_context& ctx, Link& link, Args args);

}  // namespace cluster
