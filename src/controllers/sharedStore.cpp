#include "controllers/sharedStore.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <re2/re2.h>

#include "cluster/keys.h"
#include "cluster/messages.h"
#include "controllers/localStore.h"
#include "models/channel.h"
#include "models/channelJson.h"

// g++ 12 with optimisation reports Asio's coroutine frames (allocated and freed by the frame's
// own operator new and delete) as mismatched once they are inlined into these calls.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace controllers {

using cluster::Ask;
using cluster::AskArgs;
using cluster::DecodeRecord;
using cluster::EncodeRecord;
using cluster::Reply;

namespace {

// A record read from Redis, or why there is none.
struct Record {
    bool failed = false;
    std::string id;
    std::string record;
    std::optional<models::ChannelView> view;

    // Unavailable or NotFound when there is no record to go on with; Done when there is.
    Outcome outcome() const {
        if (failed) {
            return Outcome::Unavailable;
        }
        return view ? Outcome::Done : Outcome::NotFound;
    }
};

net::awaitable<Record> readRecord(std::string id) {
    Record found;
    Reply r = co_await Ask("GET", cluster::ChannelKey(id));
    found.failed = !r.Ok();
    if (r.kind == Reply::Kind::String) {
        found.view = DecodeRecord(r.str);
        found.record = std::move(r.str);
    }
    found.id = std::move(id);
    co_return found;
}

Outcome outcomeOf(cluster::Delivery d) {
    switch (d) {
        case cluster::Delivery::Done:
            return Outcome::Done;
        case cluster::Delivery::NotFound:
            return Outcome::NotFound;
        case cluster::Delivery::Failed:
            break;
    }
    return Outcome::Unavailable;
}

// The records of a listing whose tag matches, with their ids; read and matched on the listing
// thread.
struct Matched {
    std::vector<models::ChannelView> views;
    std::vector<std::string> ids;
    bool failed = false;
};

// Runs on the listing thread; its caller awaits it at once.
net::awaitable<Matched> match(const Reply* ids, const RE2* re) {
    Matched m;
    if (ids->elements.empty()) {
        co_return m;
    }
    cluster::Args mget{"MGET"};
    for (const Reply& id : ids->elements) {
        mget.push_back(cluster::ChannelKey(id.str));
    }
    Reply records = co_await AskArgs(std::move(mget));
    if (records.kind != Reply::Kind::Array) {
        m.failed = true;
        co_return m;
    }
    for (std::size_t i = 0; i < records.elements.size() && i < ids->elements.size(); ++i) {
        auto view = DecodeRecord(records.elements[i].str);
        if (view && RE2::PartialMatch(view->Tag.value_or(std::string()), *re)) {
            m.views.push_back(std::move(*view));
            m.ids.push_back(ids->elements[i].str);
        }
    }
    co_return m;
}

// Runs on the listing thread; its caller awaits it at once.
net::awaitable<std::string> write(const std::vector<models::ChannelView>* views) {
    co_return models::ChannelsJSON(*views);
}

}  // namespace

class SharedStore final : public ChannelStore {
public:
    net::awaitable<Found> Prepare(std::shared_ptr<models::Channel> ch) override {
        // Both tokens' keys are taken with SET NX; a clash draws both tokens anew.
        for (int attempt = 0; attempt < 8; ++attempt) {
            const models::ChannelView view = models::Snapshot(*ch);
            const std::string id = cluster::ChannelId(view.PublisherToken);
            Reply stored = co_await Ask("SET", cluster::ChannelKey(id), EncodeRecord(view), "NX");
            if (!stored.Ok()) {
                co_return Found{Outcome::Unavailable, {}};
            }
            if (!stored.Nil()) {
                Reply named =
                    co_await Ask("SET", cluster::SubscriberKey(view.SubscriberToken), id, "NX");
                if (!named.Ok()) {
                    co_return Found{Outcome::Unavailable, {}};
                }
                if (!named.Nil()) {
                    Reply listed = co_await Ask("SADD", cluster::ChannelsKey(), id);
                    if (!listed.Ok()) {
                        co_return Found{Outcome::Unavailable, {}};
                    }
                    co_return Found{Outcome::Done, view};
                }
                Reply dropped = co_await Ask("DEL", cluster::ChannelKey(id));
                (void)dropped;
            }
            if (!models::DrawTokens(*ch)) {
                break;
            }
        }
        co_return Found{Outcome::NoTokens, {}};
    }

    net::awaitable<Found> Find(std::string_view publisherToken) override {
        Record found = co_await readRecord(cluster::ChannelId(publisherToken));
        if (found.outcome() != Outcome::Done) {
            co_return Found{found.outcome(), {}};
        }
        auto listeners = co_await cluster::Listeners(found.id);
        if (!listeners) {
            co_return Found{Outcome::Unavailable, {}};
        }
        found.view->Listeners = *listeners;
        co_return Found{Outcome::Done, std::move(*found.view)};
    }

    net::awaitable<Found> Edit(std::string_view publisherToken,
                               models::ChannelBody fields) override {
        Record found = co_await readRecord(cluster::ChannelId(publisherToken));
        if (found.outcome() != Outcome::Done) {
            co_return Found{found.outcome(), {}};
        }
        models::ChannelView after = std::move(*found.view);
        after.SubscriberMessageHookUrl = std::move(fields.SubscriberMessageHookUrl);
        after.Tag = std::move(fields.Tag);
        std::string record = EncodeRecord(after);
        // Stored only over a record that is still there.
        Reply stored = co_await Ask("SET", cluster::ChannelKey(found.id), record, "XX");
        if (!stored.Ok()) {
            co_return Found{Outcome::Unavailable, {}};
        }
        if (stored.Nil()) {
            co_return Found{Outcome::NotFound, {}};
        }
        const bool announced = co_await cluster::AnnounceEdit(found.id, after);
        auto listeners = co_await cluster::Listeners(found.id);
        if (!announced || !listeners) {
            co_return Found{Outcome::Unavailable, {}};
        }
        after.Listeners = *listeners;
        co_return Found{Outcome::Done, std::move(after)};
    }

    net::awaitable<Outcome> Publish(std::string_view publisherToken, models::Text text) override {
        // Done once every node that heard it has handed it to its subscribers; never for a
        // text that did not go out to Redis.
        cluster::Delivery d =
            co_await cluster::PublishTo(cluster::ChannelId(publisherToken), std::move(text));
        co_return outcomeOf(d);
    }

    net::awaitable<Outcome> Close(std::string_view publisherToken) override {
        std::string id = cluster::ChannelId(publisherToken);
        cluster::Delivery d = co_await cluster::CloseChannel(id);
        if (d != cluster::Delivery::Done) {
            co_return outcomeOf(d);
        }
        Reply forgotten = co_await Ask("DEL", cluster::ListenersKey(id));
        Reply unlisted = co_await Ask("SREM", cluster::ChannelsKey(), id);
        (void)forgotten;
        (void)unlisted;
        co_return Outcome::Done;
    }

    net::awaitable<Holding> Hold(std::string_view subscriberToken) override {
        Reply named = co_await Ask("GET", cluster::SubscriberKey(subscriberToken));
        Record found;
        if (named.kind == Reply::Kind::String) {
            found = co_await readRecord(std::move(named.str));
        }
        cluster::Held held;
        if (named.Ok() && !found.failed && found.view) {
            held = co_await cluster::Hold(found.id, std::move(found.record));
        }
        Holding holding;
        if (!named.Ok() || found.failed || held.failed) {
            holding.outcome = Outcome::Unavailable;
        } else if (!held.ch) {
            holding.outcome = Outcome::NotFound;
        } else {
            holding.ch = std::move(held.ch);
            holding.counted = std::move(held.counted);
        }
        co_return holding;
    }

    net::awaitable<Listed> List(const RE2& pattern) override {
        Reply ids = co_await Ask("SMEMBERS", cluster::ChannelsKey());
        if (ids.kind != Reply::Kind::Array) {
            co_return Listed{Outcome::Unavailable, {}};
        }
        // The records are decoded and matched, and the list written, on the listing thread, so a
        // long listing stalls no event loop; only the counts are asked of Redis in between.
        Matched m =
            co_await net::co_spawn(ListingThread(), match(&ids, &pattern), net::use_awaitable);
        if (m.failed) {
            co_return Listed{Outcome::Unavailable, {}};
        }
        if (!m.ids.empty()) {
            auto listeners = co_await cluster::ListenersOf(std::move(m.ids));
            if (!listeners || listeners->size() != m.views.size()) {
                co_return Listed{Outcome::Unavailable, {}};
            }
            for (std::size_t i = 0; i < m.views.size(); ++i) {
                m.views[i].Listeners = (*listeners)[i];
            }
        }
        std::string json =
            co_await net::co_spawn(ListingThread(), write(&m.views), net::use_awaitable);
        co_return Listed{Outcome::Done, std::move(json)};
    }

    StoreCounts Counts() const override {
        const cluster::NodeStatus node = cluster::Status();
        StoreCounts counts;
        counts.channels = node.held;
        counts.shared = true;
        counts.linked = node.linked;
        counts.waiting = node.waiting;
        counts.allChannels = node.channels;
        return counts;
    }
};

std::string StartSharedStore(const cluster::NodeSettings& settings) {
    cluster::NodeHooks hooks;
    hooks.handOut = [](models::Subscribers& subscribers, models::Text text,
                       const net::any_io_executor& doneOn, std::function<void()> done) {
        subscribers.SubscriberChannel->Publish(
            std::move(text),
            net::bind_executor(doneOn, [done = std::move(done)](std::size_t) { done(); }));
    };
    hooks.close = &CloseLocally;
    std::string failed = cluster::StartNode(settings, std::move(hooks));
    if (failed.empty()) {
        static SharedStore store;  // lives as long as the process
        UseStore(store);
    }
    return failed;
}

}  // namespace controllers
