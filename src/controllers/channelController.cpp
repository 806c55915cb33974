#include "controllers/channelController.h"

#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "controllers/store.h"
#include "http/context.h"
#include "logger/logger.h"
#include "models/channel.h"
#include "models/channelBody.h"
#include "models/channelJson.h"
#include "models/response.h"
#include "models/subscribers.h"

// g++ 12 with optimisation reports Asio's coroutine frames (allocated and freed by the frame's
// own operator new and delete) as mismatched once they are inlined into these handlers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace controllers {

using logger::Log;

namespace {

// The system's fixed answers, each written here only.
constexpr std::string_view publisherTokenNotFound = "Publisher token not found";
constexpr std::string_view subscriberTokenNotFound = "Subscriber token not found";
constexpr std::string_view sharedStateUnavailable = "Shared state unavailable";
constexpr std::string_view noTokens = "Could not generate channel tokens";
constexpr std::string_view invalidPattern = "Invalid regex pattern was passed";
constexpr std::string_view invalidJson = "Invalid json passed";
constexpr std::string_view pushed = "Successfully pushed data to subscriber";
constexpr std::string_view closed = "Successfully closed connection";

// Answers `status` with the envelope {"type": type, "message": message}.
net::awaitable<void> answer(http::Context& ctx, int status, std::string_view type,
                            std::string_view message) {
    std::string body = models::ResponseJSON({std::string(type), std::string(message)});
    co_await ctx.JSON(status, std::move(body));
}

// The answer to an outcome that is not Done: 503 when the store is unavailable, `notFound` with
// `missing` when there is no such channel, 500 when no tokens could be drawn.
net::awaitable<void> refuse(http::Context& ctx, Outcome outcome, int notFound,
                            std::string_view missing = publisherTokenNotFound) {
    switch (outcome) {
        case Outcome::Unavailable:
            co_await answer(ctx, 503, "ERR", sharedStateUnavailable);
            break;
        case Outcome::NoTokens:
            // Without a secure random source no token may be handed out.
            co_await answer(ctx, 500, "ERR", noTokens);
            break;
        case Outcome::NotFound:
        case Outcome::Done:
            co_await answer(ctx, notFound, "ERR", missing);
            break;
    }
}

net::awaitable<void> answerChannel(http::Context& ctx, const Found& found, int notFound) {
    if (found.outcome != Outcome::Done) {
        co_await refuse(ctx, found.outcome, notFound);
        co_return;
    }
    std::string body = models::ChannelJSON(found.view);
    co_await ctx.JSON(200, std::move(body));
}

}  // namespace

net::awaitable<void> PrepareChannel(http::Context& ctx) {
    Log.Debugf("PrepareChannel", "Channel prepared by: %s", logger::Escaped{ctx.Host()});
    auto ch = models::GenerateChannel(ctx.Body());
    if (!ch) {
        co_await refuse(ctx, Outcome::NoTokens, 500);
        co_return;
    }
    Found prepared = co_await Store().Prepare(std::move(ch));
    co_await answerChannel(ctx, prepared, 500);
}

net::awaitable<void> GetAllChannels(http::Context& ctx) {
    std::string pattern = ctx.Query("search", ".+");
    Log.Debug("GetAllChannels", logger::Escaped{pattern});
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(pattern, options);
    if (!re.ok()) {
        co_await answer(ctx, 500, "ERR", invalidPattern);
        co_return;
    }
    Listed listed = co_await Store().List(re);
    if (listed.outcome != Outcome::Done) {
        co_await refuse(ctx, listed.outcome, 500);
        co_return;
    }
    co_await ctx.JSON(200, std::move(listed.json));
}

net::awaitable<void> GetChannel(http::Context& ctx) {
    Found found = co_await Store().Find(ctx.Param("publisherToken"));
    co_await answerChannel(ctx, found, 404);
}

net::awaitable<void> EditChannel(http::Context& ctx) {
    // Read before the token is looked at, so a bad body is refused either way.
    models::ChannelBodyResult read = models::ReadChannelBody(ctx.Body());
    if (read.Error != models::ReadError::None) {
        co_await answer(ctx, 400, "ERR", invalidJson);
        co_return;
    }
    Found edited = co_await Store().Edit(ctx.Param("publisherToken"), std::move(read.Fields));
    co_await answerChannel(ctx, edited, 500);
}

net::awaitable<void> PushToConnection(http::Context& ctx) {
    // The engine has read the whole body before the handler runs; a body cut short never gets
    // here, so no truncated text is ever pushed.
    models::Text text = std::make_shared<const std::string>(ctx.TakeBody());
    // Answered once every subscriber has its copy or has left; never 200 for a text that did
    // not go out.
    Outcome published = co_await Store().Publish(ctx.Param("publisherToken"), std::move(text));
    if (published != Outcome::Done) {
        co_await refuse(ctx, published, 404);
        co_return;
    }
    co_await answer(ctx, 200, "INF", pushed);
}

net::awaitable<void> CloseConnection(http::Context& ctx) {
    Outcome closing = co_await Store().Close(ctx.Param("publisherToken"));
    if (closing != Outcome::Done) {
        co_await refuse(ctx, closing, 404);
        co_return;
    }
    co_await answer(ctx, 200, "OK", closed);
}

net::awaitable<void> CreateConnection(http::Context& ctx) {
    Holding held = co_await Store().Hold(ctx.Param("subscriberToken"));
    if (held.outcome != Outcome::Done) {
        co_await refuse(ctx, held.outcome, 404, subscriberTokenNotFound);
        co_return;
    }
    co_await Upgrade(ctx, std::move(held.ch), std::move(held.counted));
}

}  // namespace controllers
