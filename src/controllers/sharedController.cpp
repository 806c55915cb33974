// The request handlers of the shared mode: the records live in Redis (controllers/sharedNode.h),
// every answer about a channel reads them there, and a publish or close reaches the subscribers
// of every node. The answers and log lines are those of the in-memory handlers.

#include "controllers/sharedController.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <re2/re2.h>

#include "cluster/keys.h"
#include "controllers/channelController.h"
#include "controllers/replies.h"
#include "controllers/sharedNode.h"
#include "http/context.h"
#include "logger/logger.h"
#include "models/channel.h"
#include "models/channelBody.h"
#include "models/channelJson.h"
#include "models/response.h"

// g++ 12 with optimisation reports Asio's coroutine frames (allocated and freed by the frame's
// own operator new and delete) as mismatched once they are inlined into these handlers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace controllers::shared {

using cluster::Reply;
using logger::Log;

namespace {

net::awaitable<void> unavailable(http::Context& ctx) {
    co_await Answer(ctx, 503, "ERR", "Shared state unavailable");
}

// A record read from Redis, or why there is none.
struct Found {
    bool failed = false;
    std::string id;
    std::string record;
    std::optional<models::ChannelView> view;
};

net::awaitable<Found> readRecord(std::string id) {
    Found found;
    Reply r = co_await Ask("GET", cluster::ChannelKey(id));
    found.failed = !r.Ok();
    if (r.kind == Reply::Kind::String) {
        found.view = DecodeRecord(r.str);
        found.record = std::move(r.str);
    }
    found.id = std::move(id);
    co_return found;
}

// The channel named by the route's publisher token; when there is none, answers
// "Publisher token not found" with `status` (503 when Redis did not answer).
net::awaitable<Found> findPublisher(http::Context& ctx, int status) {
    std::string id = cluster::ChannelId(ctx.Param("publisherToken"));
    Found found = co_await readRecord(std::move(id));
    if (found.failed) {
        co_await unavailable(ctx);
    } else if (!found.view) {
        co_await Answer(ctx, status, "ERR", "Publisher token not found");
    }
    co_return found;
}

bool answered(const Found& found) {
    return found.failed || !found.view;
}

}  // namespace

net::awaitable<void> PrepareChannel(http::Context& ctx) {
    Log.Debugf("PrepareChannel", "Channel prepared by: %s", logger::Escaped{ctx.Host()});
    auto ch = models::GenerateChannel(ctx.Body());
    // Both tokens' keys are taken with SET NX; a clash draws both tokens anew.
    for (int attempt = 0; ch && attempt < 8; ++attempt) {
        const models::ChannelView view = models::Snapshot(*ch);
        const std::string id = cluster::ChannelId(view.PublisherToken);
        Reply stored = co_await Ask("SET", cluster::ChannelKey(id), EncodeRecord(view), "NX");
        if (!stored.Ok()) {
            co_await unavailable(ctx);
            co_return;
        }
        if (!stored.Nil()) {
            Reply named =
                co_await Ask("SET", cluster::SubscriberKey(view.SubscriberToken), id, "NX");
            if (!named.Ok()) {
                co_await unavailable(ctx);
                co_return;
            }
            if (!named.Nil()) {
                Reply listed = co_await Ask("SADD", cluster::ChannelsKey(), id);
                if (!listed.Ok()) {
                    co_await unavailable(ctx);
                    co_return;
                }
                std::string body = models::ChannelJSON(view);
                co_await ctx.JSON(200, std::move(body));
                co_return;
            }
            Reply dropped = co_await Ask("DEL", cluster::ChannelKey(id));
            (void)dropped;
        }
        if (!models::DrawTokens(*ch)) {
            break;
        }
    }
    // Without a secure random source no token may be handed out.
    co_await Answer(ctx, 500, "ERR", "Could not generate channel tokens");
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
    Reply ids = co_await Ask("SMEMBERS", cluster::ChannelsKey());
    if (ids.kind != Reply::Kind::Array) {
        co_await unavailable(ctx);
        co_return;
    }
    // The records are decoded and matched, and the answer written, on the listing thread, so a
    // long listing stalls no event loop; only the counts are asked of Redis in between.
    struct Matched {
        std::vector<models::ChannelView> views;
        std::vector<std::string> ids;
        bool failed = false;
    };
    auto match = [&]() -> net::awaitable<Matched> {
        Matched m;
        if (ids.elements.empty()) {
            co_return m;
        }
        cluster::Args mget{"MGET"};
        for (const Reply& id : ids.elements) {
            mget.push_back(cluster::ChannelKey(id.str));
        }
        Reply records = co_await AskArgs(std::move(mget));
        if (records.kind != Reply::Kind::Array) {
            m.failed = true;
            co_return m;
        }
        for (std::size_t i = 0; i < records.elements.size() && i < ids.elements.size(); ++i) {
            auto view = DecodeRecord(records.elements[i].str);
            if (view && RE2::PartialMatch(view->Tag.value_or(std::string()), re)) {
                m.views.push_back(std::move(*view));
                m.ids.push_back(ids.elements[i].str);
            }
        }
        co_return m;
    };
    Matched m = co_await net::co_spawn(ListingThread(), match, net::use_awaitable);
    if (m.failed) {
        co_await unavailable(ctx);
        co_return;
    }
    if (!m.ids.empty()) {
        auto listeners = co_await ListenersOf(std::move(m.ids));
        if (!listeners || listeners->size() != m.views.size()) {
            co_await unavailable(ctx);
            co_return;
        }
        for (std::size_t i = 0; i < m.views.size(); ++i) {
            m.views[i].Listeners = (*listeners)[i];
        }
    }
    auto write = [&]() -> net::awaitable<std::string> { co_return models::ChannelsJSON(m.views); };
    std::string body = co_await net::co_spawn(ListingThread(), write, net::use_awaitable);
    co_await ctx.JSON(200, std::move(body));
}

net::awaitable<void> GetChannel(http::Context& ctx) {
    Found found = co_await findPublisher(ctx, 404);
    if (answered(found)) {
        co_return;
    }
    auto listeners = co_await Listeners(found.id);
    if (!listeners) {
        co_await unavailable(ctx);
        co_return;
    }
    found.view->Listeners = *listeners;
    std::string body = models::ChannelJSON(*found.view);
    co_await ctx.JSON(200, std::move(body));
}

net::awaitable<void> EditChannel(http::Context& ctx) {
    std::optional<models::ChannelBodyResult> read = co_await ReadEditBody(ctx);
    if (!read) {
        co_return;
    }
    Found found = co_await findPublisher(ctx, 500);
    if (answered(found)) {
        co_return;
    }
    models::ChannelView after = std::move(*found.view);
    after.SubscriberMessageHookUrl = std::move(read->Fields.SubscriberMessageHookUrl);
    after.Tag = std::move(read->Fields.Tag);
    std::string record = EncodeRecord(after);
    // Stored only over a record that is still there.
    Reply stored = co_await Ask("SET", cluster::ChannelKey(found.id), record, "XX");
    if (!stored.Ok()) {
        co_await unavailable(ctx);
        co_return;
    }
    if (stored.Nil()) {
        co_await Answer(ctx, 500, "ERR", "Publisher token not found");
        co_return;
    }
    const bool announced = co_await AnnounceEdit(found.id, std::move(record));
    auto listeners = co_await Listeners(found.id);
    if (!announced || !listeners) {
        co_await unavailable(ctx);
        co_return;
    }
    after.Listeners = *listeners;
    std::string body = models::ChannelJSON(after);
    co_await ctx.JSON(200, std::move(body));
}

net::awaitable<void> PushToConnection(http::Context& ctx) {
    Found found = co_await findPublisher(ctx, 404);
    if (answered(found)) {
        co_return;
    }
    models::Text text = std::make_shared<const std::string>(ctx.TakeBody());
    // Answered once every node that heard it has handed it to its subscribers; never 200 for a
    // text that did not go out to Redis.
    const bool delivered = co_await Deliver(found.id, Kind::Publish, std::move(text));
    if (!delivered) {
        co_await unavailable(ctx);
        co_return;
    }
    co_await Answer(ctx, 200, "INF", "Successfully pushed data to subscriber");
}

net::awaitable<void> CloseConnection(http::Context& ctx) {
    Found found = co_await findPublisher(ctx, 404);
    if (answered(found)) {
        co_return;
    }
    // The tokens are forgotten before the close is sent: a subscription that reads the record
    // after this finds none, and one that read it before listens by the time the close is sent
    // (it reads the record again once it listens), so it hears the close.
    Reply removed = co_await Ask("DEL", cluster::ChannelKey(found.id),
                                 cluster::SubscriberKey(found.view->SubscriberToken));
    if (!removed.Ok()) {
        co_await unavailable(ctx);
        co_return;
    }
    const bool closed = co_await Deliver(found.id, Kind::Close, nullptr);
    if (!closed) {
        co_await unavailable(ctx);
        co_return;
    }
    Reply forgotten = co_await Ask("DEL", cluster::ListenersKey(found.id));
    Reply unlisted = co_await Ask("SREM", cluster::ChannelsKey(), found.id);
    (void)forgotten;
    (void)unlisted;
    co_await Answer(ctx, 200, "OK", "Successfully closed connection");
}

net::awaitable<void> CreateConnection(http::Context& ctx, std::chrono::seconds pingInterval) {
    Reply named = co_await Ask("GET", cluster::SubscriberKey(ctx.Param("subscriberToken")));
    Found found;
    if (named.kind == Reply::Kind::String) {
        found = co_await readRecord(std::move(named.str));
    }
    Held held;
    if (named.Ok() && !found.failed && found.view) {
        held = co_await Hold(found.id, std::move(found.record));
    }
    if (!named.Ok() || found.failed || held.failed) {
        co_await unavailable(ctx);
        co_return;
    }
    if (!held.ch) {
        std::string body = models::ResponseJSON({"ERR", "Subscriber token not found"});
        co_await ctx.JSON(404, std::move(body));
        co_return;
    }
    co_await Upgrade(ctx, std::move(held.ch), pingInterval, std::move(held.counted));
}

}  // namespace controllers::shared
