#include "controllers/localStore.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <re2/re2.h>

#include "metrics/counters.h"
#include "models/channel.h"
#include "models/channelJson.h"
#include "models/subscribers.h"

namespace controllers {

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

// Look-up under the registry lock; null when the token is not registered (exact comparison).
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

// Draws the record's tokens anew while its publisher token is taken, then registers it in both
// registries, all in one hold of the lock. False when the random source fails.
bool registerChannel(const std::shared_ptr<Channel>& ch) {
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

// Removes the record from both registries under its own tokens.
void remove(const Channel& ch) {
    models::RegistryWrite hold;
    erase(publisherChannels, ch.PublisherToken, ch);
    erase(subscriberChannels, ch.SubscriberToken, ch);
}

Found notFound() {
    return Found{Outcome::NotFound, {}};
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

// The listing as a coroutine for the listing thread; its caller awaits it at once.
net::awaitable<std::string> listingOn(const RE2* re) {
    co_return listing(*re);
}

}  // namespace

class LocalStore final : public ChannelStore {
public:
    net::awaitable<Found> Prepare(std::shared_ptr<Channel> ch) override {
        if (!registerChannel(ch)) {
            co_return Found{Outcome::NoTokens, {}};
        }
        co_return Found{Outcome::Done, models::Snapshot(*ch)};
    }

    net::awaitable<Found> Find(std::string_view publisherToken) override {
        auto ch = lookup(publisherChannels, publisherToken);
        if (!ch) {
            co_return notFound();
        }
        co_return Found{Outcome::Done, models::Snapshot(*ch)};
    }

    net::awaitable<Found> Edit(std::string_view publisherToken,
                               models::ChannelBody fields) override {
        auto ch = lookup(publisherChannels, publisherToken);
        if (!ch) {
            co_return notFound();
        }
        Found edited;
        {
            models::RegistryWrite hold;
            ch->SubscriberMessageHookUrl = std::move(fields.SubscriberMessageHookUrl);
            ch->Tag = std::move(fields.Tag);
            edited.view = models::SnapshotLocked(*ch);
        }
        co_return edited;
    }

    net::awaitable<Outcome> Publish(std::string_view publisherToken, models::Text text) override {
        auto ch = lookup(publisherChannels, publisherToken);
        if (!ch) {
            co_return Outcome::NotFound;
        }
        metrics::Add(metrics::Event::Publishes);
        metrics::Add(metrics::Event::PublishBytes, text->size());
        // Every push worker takes one copy: the waiting ones at once, the busy ones when they next
        // take. The text crosses once to each loop with subscribers of the channel; the publish
        // completes when each push worker has its copy or has left.
        if (ch->Listeners.load() > 0) {
            // Null when the last subscriber has left meanwhile: then nobody is owed a copy.
            if (auto subscribers = models::CurrentSubscribers(*ch)) {
                auto copies = co_await subscribers->SubscriberChannel->Publish(std::move(text));
                (void)copies;
            }
        }
        co_return Outcome::Done;
    }

    net::awaitable<Outcome> Close(std::string_view publisherToken) override {
        auto ch = lookup(publisherChannels, publisherToken);
        if (!ch) {
            co_return Outcome::NotFound;
        }
        co_await CloseLocally(ch);
        remove(*ch);
        metrics::Add(metrics::Event::CloseRequests);
        co_return Outcome::Done;
    }

    net::awaitable<Holding> Hold(std::string_view subscriberToken) override {
        Holding held;
        held.ch = lookup(subscriberChannels, subscriberToken);
        if (!held.ch) {
            metrics::Add(metrics::Event::HandshakesRefusedToken);
            held.outcome = Outcome::NotFound;
        }
        co_return held;
    }

    net::awaitable<Listed> List(const RE2& pattern) override {
        // The walk and the match run on the listing thread, so a long listing stalls no event loop.
        std::string json =
            co_await net::co_spawn(ListingThread(), listingOn(&pattern), net::use_awaitable);
        co_return Listed{Outcome::Done, std::move(json)};
    }

    StoreCounts Counts() const override {
        std::lock_guard hold(models::RegistryLock());
        StoreCounts counts;
        counts.channels = publisherChannels.size();
        return counts;
    }
};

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

ChannelStore& LocalChannels() {
    static LocalStore local;  // lives as long as the process
    return local;
}

}  // namespace controllers
