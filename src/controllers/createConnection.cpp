// The WebSocket handshake on a channel held for a subscription, and the hand-off of the
// connection to the object that serves it.

#include <chrono>
#include <string>

#include "callback/hookClient.h"
#include "connection/subscriber.h"
#include "controllers/channelController.h"
#include "controllers/store.h"
#include "http/context.h"
#include "http/takenConnection.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "metrics/counters.h"
#include "models/channel.h"
#include "ticker/ticker.h"
#include "websocket/conn.h"
#include "websocket/handshake.h"

namespace controllers {

using logger::Log;

namespace {

constexpr std::string_view createName = "CreateConnection";

}  // namespace

// The server side of the opening handshake: the 101 written by the ping deadline (no other
// handshake time-out), the endpoint's buffer sizes, no subprotocol, the default refusal, every
// origin accepted, no compression.

net::awaitable<void> Upgrade(http::Context& ctx, std::shared_ptr<models::Channel> ch,
                             std::function<void()> counted) {
    Log.Debug(createName, "Establishing WS connection");
    auto accept =
        websocket::CheckHandshake([&ctx](std::string_view name) { return ctx.HeaderValues(name); });
    // A subscription has no body: one announced is never read, and the handshake is refused.
    if (!accept || ctx.UnreadBody()) {
        metrics::Add(metrics::Event::HandshakesRefusedUpgrade);
        for (const auto& [name, value] : websocket::RefusalHeaders) {
            ctx.SetHeader(name, value);
        }
        ctx.Status(websocket::RefusalStatus);
        std::string body(websocket::RefusalBody);
        co_await ctx.Write(std::move(body));
        co_return;
    }
    http::TakenConnection taken = ctx.TakeConnection();
    // The 101 has the deadline of the subscriber's other writes.
    auto failed =
        co_await websocket::Accept(taken.socket, std::move(taken.leftover), std::move(*accept),
                                   ticker::GetPingDeadline().steady, taken.tls.get());
    if (failed) {
        co_return;
    }
    Log.Debug(createName, "Connection upgraded");
    metrics::Add(metrics::Event::HandshakesAccepted);

    // The connection takes its places on the channel's queues before the listener count is
    // raised; a relay only when the channel has a hook URL now.
    const bool relay = !models::HookUrl(*ch).empty();
    auto subscriber = connection::Subscriber::Make(std::move(taken.socket), taken.local,
                                                   taken.remote, ch, relay, std::move(taken.tls));
    // The close-frame and pong handlers are the connection's own (connection/subscriber.cpp).
    Log.Debug(createName, "Created CLOSE handler");
    Log.Debug(createName, "Created PONG handler");

    // Counted under the registry lock, unless a close has begun meanwhile: that close signals
    // only the connections it counted, so this one's push side ends as if it had been signalled.
    const bool closing = models::AddListener(*ch);
    if (!closing && counted) {
        counted();
    }
    Log.Info(createName, "Creating WS handle routines");

    Log.Debug(createName, "Started PUSH routine");
    subscriber->Start(closing);
    if (relay) {
        Log.Debug(createName, "Started CALLBACK routine");
    } else {
        Log.Debug(createName, "Ignored CALLBACK routine. No hook url specified");
    }
}

net::awaitable<void> GetCounters(http::Context& ctx) {
    const connection::LiveWorkers workers = connection::CountLiveWorkers();
    callback::HookStats hooks = callback::HookClient::Instance().Stats();
    // In the shared mode: the channels this node holds subscribers for.
    const std::size_t channels = Store().Counts().channels;
    json::Writer w;
    w.BeginObject();
    w.Key("channels");
    w.Int(static_cast<std::int64_t>(channels));
    w.Key("push_workers");
    w.Int(workers.push);
    w.Key("read_workers");
    w.Int(workers.read);
    w.Key("relay_workers");
    w.Int(workers.relay);
    w.Key("hook_in_flight");
    w.Int(static_cast<std::int64_t>(hooks.inFlight));
    w.Key("hook_dropped");
    w.Int(static_cast<std::int64_t>(hooks.dropped));
    w.EndObject();
    std::string body = std::move(w).Take();
    co_await ctx.JSON(200, std::move(body));
}

}  // namespace controllers
