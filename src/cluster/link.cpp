/*
 * Runs a hiredis asynchronous connection on an Asio context. Hiredis asks for read or write
 * readiness through the add and del hooks; the link turns each request into one-shot waits on the
 * socket and calls hiredis back when it is ready. Commands pass through send, and their replies
 * return through onReply in sending order, while subscription messages go to one push handler.
 * Connect has to come first, since without a hiredis context a command is answered with an empty
 * Reply. Freeing that context ends in cleanup, which returns the link to its unconnected state.
 */
#include "cluster/link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

namespace cluster {

namespace {

// Copies the whole reply tree, nested arrays included, because hiredis frees its own after the
// callback. A null reply, which hiredis passes when the connection goes away, gives a default
// Reply.
Reply convert(const redisReply* r) {
    Reply out;
    if (r == nullptr) {
        return out;
    }
    switch (r->type) {
        case REDIS_REPLY_NIL:
            out.kind = Reply::Kind::Nil;
            break;
        case REDIS_REPLY_INTEGER:
            out.kind = Reply::Kind::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            out.kind = r->type == REDIS_REPLY_STRING   ? Reply::Kind::String
                       : r->type == REDIS_REPLY_STATUS ? Reply::Kind::Status
                                                       : Reply::Kind::Error;
            // Copied by length, since a string may contain zero bytes.
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_ARRAY:
            out.kind = Reply::Kind::Array;
            out.elements.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i) {
                out.elements.push_back(convert(r->element[i]));
            }
            break;
        default:
            // Reply types not handled above are reported as errors, without text.
            out.kind = Reply::Kind::Error;
            break;
    }
    return out;
}

}  // namespace

Link::Link(net::io_context& ctx) : ctx_(ctx) {}

// Freeing the context runs the callbacks still waiting, inside this destructor while the members
// still exist.
Link::~Link() {
    if (ac_ != nullptr) {
        redisAsyncFree(ac_);
    }
}

void Link::Connect(const std::string& ip, int port, std::function<void(std::string)> done,
                   std::function<void()> down) {
    connected_ = std::move(done);
    down_ = std::move(down);
    redisAsyncContext* ac = redisAsyncConnect(ip.c_str(), port);
    if (ac == nullptr || ac->err != 0) {
        std::string why = ac != nullptr ? ac->errstr : "out of memory";
        if (ac != nullptr) {
            redisAsyncFree(ac);
        }
        // Posted, so `done` never runs before Connect has returned. ac_ stays null here.
        net::post(ctx_, [fn = std::move(connected_), why] { fn(why); });
        return;
    }
    ac_ = ac;
    ac->data = this;
    // The socket and the hooks must be in place before the connect callback is set below, because
    // setting it already calls addWrite, which needs both.
    socket_.emplace(ctx_, ac->c.fd);
    ac->ev.data = this;
    ac->ev.addRead = &Link::addRead;
    ac->ev.delRead = &Link::delRead;
    ac->ev.addWrite = &Link::addWrite;
    ac->ev.delWrite = &Link::delWrite;
    ac->ev.cleanup = &Link::cleanup;
    redisAsyncSetDisconnectCallback(ac, &Link::onDisconnect);
    // Watches for writability, the sign that the connection is made.
    redisAsyncSetConnectCallback(ac, &Link::onConnect);
}

// Ends the connection at once and, if the connect handler is still held, calls it with `why`.
// Called from inside a hiredis callback, the free is put off until that callback returns.
void Link::Drop(const std::string& why) {
    if (ac_ != nullptr) {
        redisAsyncFree(ac_);  // runs the waiting callbacks with no reply, then cleanup
    }
    waits_.clear();
    if (auto fn = std::move(connected_)) {
        fn(why);
    }
}

std::optional<std::chrono::steady_clock::time_point> Link::OldestWait() const {
    if (waits_.empty()) {
        return std::nullopt;
    }
    // Replies come in sending order, so the front entry is the longest wait.
    return waits_.front();
}

void Link::onConnect(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<Link*>(ac->data);
    self->up_ = status == REDIS_OK;
    std::string why = status == REDIS_OK ? std::string() : std::string(ac->errstr);
    if (auto fn = std::move(self->connected_)) {
        fn(why);
    }
}

void Link::onDisconnect(const redisAsyncContext* ac, int) {
    auto* self = static_cast<Link*>(ac->data);
    self->up_ = false;
    if (auto fn = std::move(self->down_)) {
        // Posted rather than called, because hiredis is still in the middle of tearing down the
        // context.
        net::post(self->ctx_, std::move(fn));
    }
}

// The hiredis context is being freed: its socket is closed by hiredis, not by Asio.
void Link::cleanup(void* p) {
    auto* self = static_cast<Link*>(p);
    self->wantRead_ = self->wantWrite_ = false;
    self->reading_ = self->writing_ = false;
    // Waits begun on the old socket still complete later; the new number makes their handlers
    // return without touching the flags of a later connection.
    ++self->generation_;
    // Release gives up the descriptor without closing it; otherwise it would be closed twice, and
    // the second close could hit a reused number.
    if (self->socket_) {
        (void)self->socket_->release();
        self->socket_.reset();
    }
    self->ac_ = nullptr;
    self->up_ = false;
}

void Link::addRead(void* p) {
    auto* self = static_cast<Link*>(p);
    self->wantRead_ = true;
    self->armRead();
}

void Link::delRead(void* p) {
    // A wait already started is left running; its handler sees the cleared flag and skips the
    // read.
    static_cast<Link*>(p)->wantRead_ = false;
}

void Link::addWrite(void* p) {
    auto* self = static_cast<Link*>(p);
    self->wantWrite_ = true;
    self->armWrite();
}

void Link::delWrite(void* p) {
    static_cast<Link*>(p)->wantWrite_ = false;
}

// Keeps at most one read wait outstanding. A wait fires once, so the handler arms the next while
// hiredis still wants to read.
void Link::armRead() {
    if (reading_ || !wantRead_ || !socket_) {
        return;
    }
    reading_ = true;
    socket_->async_wait(net::posix::descriptor_base::wait_read,
                        [this, g = generation_](boost::system::error_code ec) {
                            if (g != generation_) {
                                return;
                            }
                            reading_ = false;
                            if (!ec && wantRead_ && ac_ != nullptr) {
                                // This may free the context and run cleanup; the armRead below
                                // then finds no socket and stops.
                                redisAsyncHandleRead(ac_);
                            }
                            armRead();
                        });
}

// The same scheme as armRead, for writing. Hiredis calls delWrite once its output buffer is empty,
// which ends the cycle; otherwise a writable socket would fire continually.
void Link::armWrite() {
    if (writing_ || !wantWrite_ || !socket_) {
        return;
    }
    writing_ = true;
    socket_->async_wait(net::posix::descriptor_base::wait_write,
                        [this, g = generation_](boost::system::error_code ec) {
                            if (g != generation_) {
                                return;
                            }
                            writing_ = false;
                            if (!ec && wantWrite_ && ac_ != nullptr) {
                                redisAsyncHandleWrite(ac_);
                            }
                            armWrite();
                        });
}

// Passes pointers and lengths, so arguments may hold any bytes. Hiredis formats them into its own
// buffer during the call, so `args` need not outlive it.
void Link::send(const Args& args, void (*callback)(redisAsyncContext*, void*, void*), void* data) {
    std::vector<const char*> argv;
    std::vector<std::size_t> sizes;
    argv.reserve(args.size());
    sizes.reserve(args.size());
    for (const std::string& a : args) {
        argv.push_back(a.data());
        sizes.push_back(a.size());
    }
    const int status =
        ac_ == nullptr ? REDIS_ERR
                       : redisAsyncCommandArgv(ac_, callback, data, static_cast<int>(argv.size()),
                                               argv.data(), sizes.data());
    // Only commands with a reply of their own are timed; subscriptions would leave entries that
    // onReply never removes.
    if (status == REDIS_OK && callback == &Link::onReply) {
        waits_.push_back(std::chrono::steady_clock::now());
    }
    if (status != REDIS_OK && callback == &Link::onReply) {
        // Hiredis took nothing: the reply never comes.
        net::post(ctx_, [fn = static_cast<ReplyFn*>(data)] {
            std::unique_ptr<ReplyFn> owned(fn);
            (*owned)(Reply{});
        });
    }
}

// The handler moves to the heap to pass through hiredis as a plain pointer. Either onReply or the
// failure branch of send takes it back and deletes it.
void Link::Command(const Args& args, ReplyFn fn) {
    send(args, &Link::onReply, new ReplyFn(std::move(fn)));
}

void Link::onReply(redisAsyncContext* ac, void* reply, void* fn) {
    std::unique_ptr<ReplyFn> owned(static_cast<ReplyFn*>(fn));
    auto* self = static_cast<Link*>(ac->data);
    // Drop may have cleared the list before a delayed free delivers the remaining callbacks, so it
    // can be empty here.
    if (!self->waits_.empty()) {
        self->waits_.pop_front();
    }
    (*owned)(convert(static_cast<redisReply*>(reply)));
}

// The link itself is the callback data, not a heap handler, because one subscription calls onPush
// many times.
void Link::Subscribe(const std::string& topic) {
    send({"SUBSCRIBE", topic}, &Link::onPush, this);
}

void Link::Unsubscribe(const std::string& topic) {
    send({"UNSUBSCRIBE", topic}, &Link::onPush, this);
}

// Confirmations of subscribing arrive here as well as messages, and both are passed on converted.
void Link::onPush(redisAsyncContext*, void* reply, void* p) {
    auto* self = static_cast<Link*>(p);
    if (reply == nullptr || !self->push_) {
        return;  // the link is going down: its down handler says so
    }
    self->push_(convert(static_cast<redisReply*>(reply)));
}

// Lets a coroutine await one command: the completion it is given serves as the ReplyFn. A lost
// connection therefore shows as a default Reply, not an exception. `link` is held by reference and
// must outlive the wait.
net::awaitable<Reply> Ask(net::io_context& ctx, Link& link, Args args) {
    auto start = [&link, a = std::move(args)](auto done) { link.Command(a, std::move(done)); };
    Reply r = co_await RunOn<Reply>(ctx, std::move(start));
    co_return r;
}

}  // namespace cluster
