#pragma once

// Answers the channel handlers of both modes share: the JSON envelope, and the edit body read
// and refused as one.

#include <optional>
#include <string>
#include <string_view>

#include "http/context.h"
#include "models/channelBody.h"
#include "models/response.h"

namespace controllers {

// Answers `status` with the envelope {"type": type, "message": message}.
inline boost::asio::awaitable<void> Answer(http::Context& ctx, int status, std::string_view type,
                                           std::string_view message) {
    std::string body = models::ResponseJSON({std::string(type), std::string(message)});
    co_await ctx.JSON(status, std::move(body));
}

// The edit's body; a body that is not a usable JSON object is answered 400 and gives nothing.
// Read before the token is looked at, so a bad body is refused either way.
inline boost::asio::awaitable<std::optional<models::ChannelBodyResult>> ReadEditBody(
    http::Context& ctx) {
    models::ChannelBodyResult read = models::ReadChannelBody(ctx.Body());
    if (read.Error != models::ReadError::None) {
        co_await Answer(ctx, 400, "ERR", "Invalid json passed");
        co_return std::nullopt;
    }
    co_return read;
}

}  // namespace controllers
