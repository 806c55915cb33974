#include "controllers/channelController.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <re2/re2.h>
#include <sys/resource.h>
#include <unistd.h>

#include "controllers/replies.h"
#include "http/context.h"
#include "logger/logger.h"
#include "metrics/counters.h"
#include "models/channel.h"
#include "models/channelBody.h"
#include "models/channelJson.h"
#include "models/response.h"
#include "models/subscribers.h"
#include "rendezvous/loops.h"

namespace controllers {

using logger::Log;
using models::Channel;

namespace {

// A registry is a set of records keyed by a token the record itself holds, so no token is stored
// twice; a look-up takes the token text. Hash and comparison are the exact text's.
template <std::string models::Channel::*Token>
struct ByToken {
    using is_transparent = void;
    static std::string_view key(std::string_view s) noexcept { return s; }
    static std::string_view key(const std::shared_ptr<models::Channel>& ch) noexcept {
        return (*ch).*Token;
    }
    template <class A>
    std::size_t operator()(const A& a) const noexcept {
        return std::hash<std::string_view>{}(key(a));
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return key(a) == key(b);
    }
};
using PublisherIndex = ByToken<&models::Channel::PublisherToken>;
using SubscriberIndex = ByToken<&models::Channel::SubscriberToken>;

template <class Index>
using Registry = std::unordered_set<std::shared_ptr<models::Channel>, Index, Index>;

// Both registries hold the same records, under their publisher and subscriber tokens. Guarded
// by models::RegistryLock().
Registry<PublisherIndex> publisherChannels;
Registry<SubscriberIndex> subscriberChannels;

template <class Index>
std::shared_ptr<Channel> lookup(const Registry<Index>& registry, std::string_view token) {
    std::lock_guard hold(models::RegistryLock());
    auto it = registry.find(token);
    return it == registry.end() ? nullptr : *it;
}

// Erases the entry under the record's token when it is this record's.
template <class Index>
void erase(Registry<Index>& registry, std::string_view token, const Channel& ch) {
    auto it = registry.find(token);
    if (it != registry.end() && it->get() == &ch) {
        registry.erase(it);
    }
}

constexpr std::string_view publisherTokenNotFound = "Publisher token not found";

// The channel named by the route's publisher token; when there is none, answers
// "Publisher token not found" with `status` and gives null.
net::awaitable<std::shared_ptr<Channel>> findPublisher(http::Context& ctx, int status) {
    auto ch = LookupPublisher(ctx.Param("publisherToken"));
    if (!ch) {
        co_await Answer(ctx, status, "ERR", publisherTokenNotFound);
    }
    co_return ch;
}

// The JSON list of the channels whose tag `re` finds. Every record is copied as it is at one
// moment under the walk lock (look-ups go on meanwhile; changes wait), listener count included;
// the pattern runs over the copies after the lock is released, so a long search holds up no
// publish, subscribe or close. The texts of all copies go into one buffer, so a listing over
// many channels makes no small allocation per channel.
std::string listing(const RE2& re) {
    struct Copy {
        std::shared_ptr<const Channel> ch;  // for the tokens, which never change
        std::int64_t listeners;
        std::size_t hookUrl, tag;  // offsets into `texts`, or absent
        std::size_t hookUrlSize, tagSize;
    };
    constexpr std::size_t absent = std::string::npos;
    std::vector<Copy> copies;
    std::string texts;
    auto keep = [&texts](const std::optional<std::string>& v, std::size_t& size) {
        if (!v) {
            size = 0;
            return absent;
        }
        std::size_t at = texts.size();
        texts += *v;
        size = v->size();
        return at;
    };
    {
        models::RegistryWalk hold;
        copies.reserve(publisherChannels.size());
        texts.reserve(publisherChannels.size() * 48);
        for (const auto& ch : publisherChannels) {
            Copy& c = copies.emplace_back(Copy{ch, ch->Listeners.load(), 0, 0, 0, 0});
            c.hookUrl = keep(ch->SubscriberMessageHookUrl, c.hookUrlSize);
            c.tag = keep(ch->Tag, c.tagSize);
        }
    }
    auto text = [&texts](std::size_t at, std::size_t size) -> std::optional<std::string> {
        if (at == absent) {
            return std::nullopt;
        }
        return texts.substr(at, size);
    };
    std::vector<models::ChannelView> matched;
    for (const Copy& c : copies) {
        std::string_view tag =
            c.tag == absent ? std::string_view() : std::string_view(texts).substr(c.tag, c.tagSize);
        if (RE2::PartialMatch(tag, re)) {
            matched.push_back({c.ch->PublisherToken, c.ch->SubscriberToken,
                               text(c.hookUrl, c.hookUrlSize), text(c.tag, c.tagSize),
                               c.listeners});
        }
    }
    return models::ChannelsJSON(matched);
}

}  // namespace

std::shared_ptr<Channel> LookupPublisher(std::string_view token) {
    return lookup(publisherChannels, token);
}

std::shared_ptr<Channel> LookupSubscriber(std::string_view token) {
    return lookup(subscriberChannels, token);
}

bool Register(const std::shared_ptr<Channel>& ch) {
    models::RegistryWrite hold;
    while (publisherChannels.contains(ch->PublisherToken)) {
        if (!models::DrawTokens(*ch)) {
            return false;
        }
    }
    publisherChannels.insert(ch);
    subscriberChannels.insert(ch);
    return true;
}

void Remove(const Channel& ch) {
    models::RegistryWrite hold;
    erase(publisherChannels, ch.PublisherToken, ch);
    erase(subscriberChannels, ch.SubscriberToken, ch);
}

std::size_t RegisteredChannels() {
    std::lock_guard hold(models::RegistryLock());
    return publisherChannels.size();
}

net::awaitable<void> PrepareChannel(http::Context& ctx) {
    Log.Debugf("PrepareChannel", "Channel prepared by: %s", logger::Escaped{ctx.Host()});
    auto ch = models::GenerateChannel(ctx.Body());
    if (!ch || !Register(ch)) {
        // Without a secure random source no token may be handed out.
        co_await Answer(ctx, 500, "ERR", "Could not generate channel tokens");
        co_return;
    }
    std::string body = models::ChannelJSON(models::Snapshot(*ch));
    co_await ctx.JSON(200, std::move(body));
}

// At the lowest priority, so that on a busy machine the event loops get the CPUs first and a long
// listing delays no publish.
net::thread_pool& ListingThread() {
    static auto* pool = [] {
        auto* made = new net::thread_pool(1);
        net::post(*made, [] {
            rendezvous::UnbindThisThread();  // started by a loop thread, bound to its CPU
            (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        });
        return made;
    }();
    return *pool;
}

net::awaitable<void> GetAllChannels(http::Context& ctx) {
    std::string pattern = ctx.Query("search", ".+");
    Log.Debug("GetAllChannels", logger::Escaped{pattern});
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(pattern, options);
    if (!re.ok()) {
        co_await Answer(ctx, 500, "ERR", "Invalid regex pattern was passed");
        co_return;
    }
    // The walk and the match run on the listing thread, so a long listing stalls no event loop.
    std::string body = co_await net::co_spawn(
        ListingThread(), [&re]() -> net::awaitable<std::string> { co_return listing(re); },
        net::use_awaitable);
    co_await ctx.JSON(200, std::move(body));
}

net::awaitable<void> GetChannel(http::Context& ctx) {
    auto ch = co_await findPublisher(ctx, 404);
    if (!ch) {
        co_return;
    }
    std::string body = models::ChannelJSON(models::Snapshot(*ch));
    co_await ctx.JSON(200, std::move(body));
}

net::awaitable<void> EditChannel(http::Context& ctx) {
    std::optional<models::ChannelBodyResult> read = co_await ReadEditBody(ctx);
    if (!read) {
        co_return;
    }
    auto ch = co_await findPublisher(ctx, 500);
    if (!ch) {
        co_return;
    }
    models::ChannelView after;
    {
        models::RegistryWrite hold;
        ch->SubscriberMessageHookUrl = std::move(read->Fields.SubscriberMessageHookUrl);
        ch->Tag = std::move(read->Fields.Tag);
        after = models::SnapshotLocked(*ch);
    }
    std::string body = models::ChannelJSON(after);
    co_await ctx.JSON(200, std::move(body));
}

net::awaitable<void> PushToConnection(http::Context& ctx) {
    auto ch = co_await findPublisher(ctx, 404);
    if (!ch) {
        co_return;
    }
    // The engine has read the whole body before the handler runs; a body cut short never gets
    // here, so no truncated text is ever pushed.
    models::Text text = std::make_shared<const std::string>(ctx.TakeBody());
    metrics::Add(metrics::Event::Publishes);
    metrics::Add(metrics::Event::PublishBytes, text->size());
    // Every push worker takes one copy: the waiting ones at once, the busy ones when they next
    // take. The text crosses once to each loop with subscribers of the channel; the answer waits
    // until each push worker has its copy or has left.
    if (ch->Listeners.load() > 0) {
        // Null when the last subscriber has left meanwhile: then nobody is owed a copy.
        if (auto subscribers = models::CurrentSubscribers(*ch)) {
            auto copies = co_await subscribers->SubscriberChannel->Publish(std::move(text));
            (void)copies;
        }
    }
    co_await Answer(ctx, 200, "INF", "Successfully pushed data to subscriber");
}

net::awaitable<void> CloseLocally(std::shared_ptr<Channel> ch) {
    // From here on a new subscription is not waited for: it ends by itself as if signalled.
    models::MarkClosing(*ch);
    // A push worker that takes the close signal ends at once and leaves the count as it is, so
    // the count bounds the puts; a put gives up when no push worker is left to take it. Every
    // connection counted so far registered on the subscriber state before it was counted, so
    // the state taken now holds them all; none means none is registered any more.
    std::shared_ptr<models::Subscribers> subscribers;
    if (ch->Listeners.load() > 0) {
        subscribers = models::CurrentSubscribers(*ch);
    }
    std::int64_t puts = 0;
    while (subscribers && puts < ch->Listeners.load()) {
        auto outcome = co_await subscribers->PublisherChannel->Put(models::ChannelCloseSignal);
        if (!outcome.Taken()) {
            break;
        }
        ++puts;
    }
}

net::awaitable<void> CloseConnection(http::Context& ctx) {
    auto ch = co_await findPublisher(ctx, 404);
    if (!ch) {
        co_return;
    }
    co_await CloseLocally(ch);
    Remove(*ch);
    metrics::Add(metrics::Event::CloseRequests);
    co_await Answer(ctx, 200, "OK", "Successfully closed connection");
}

}  // namespace controllers
