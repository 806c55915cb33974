// The subscribe handler: the WebSocket handshake on a subscriber token and the start of the
// connection's workers.

#include <chrono>
#include <string>

#include "callback/callbackHandlers.h"
#include "callback/hookClient.h"
#include "connection/connectionHandlers.h"
#include "controllers/channelController.h"
#include "http/context.h"
#include "http/takenConnection.h"
#include "logger/logger.h"
#include "ticker/ticker.h"
#include "websocket/conn.h"
#include "websocket/handshake.h"

namespace controllers {

using logger::Log;

// Settings of the server side of the opening handshake: no handshake time-out, the endpoint's
// buffer sizes, no subprotocol, the default refusal, every origin accepted, no compression.
struct Upgrader {
    bool CheckOrigin(const http::Context&) const { return true; }
};
const Upgrader upgrader;

namespace {

constexpr std::string_view createName = "CreateConnection";
// Names of the two handlers CreateConnection installs, as the log shows them.
constexpr std::string_view closeHandlerName = "func1";
constexpr std::string_view pongHandlerName = "func2";

// Runs inside the read worker's read call for a valid close frame.
net::awaitable<websocket::Error> onCloseFrame(websocket::Conn* conn,
                                              std::shared_ptr<models::SignalQueue> ccc, int code) {
    switch (code) {
        case 1000:
            Log.Debug(closeHandlerName, "Regular shutdown (1000)");
            break;
        case 1001:
            Log.Debug(closeHandlerName, "Client going away (1001)");
            break;
        case 1005:
            Log.Debug(closeHandlerName, "No status shutdown (1005)");
            break;
        default:
            Log.Debugf(closeHandlerName, "Shutdown of connection with code: %d", code);
            break;
    }
    Log.Infof(closeHandlerName, "Sending shutdown signal. Shutdown code: %d", code);
    std::string payload;
    if (code != 1005) {
        payload.push_back(static_cast<char>((code >> 8) & 0xff));
        payload.push_back(static_cast<char>(code & 0xff));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto written =
        co_await conn->WriteControl(websocket::Opcode::Close, std::move(payload), deadline);
    (void)written;  // a failed answer changes nothing: the connection ends either way
    // Waits for the push worker, or drops the notice when it has already left its loop.
    auto handed = co_await ccc->Put(models::ChannelSignalError);
    (void)handed;
    co_return websocket::Error{};
}

// Runs inside the read call for every pong: the read deadline moves to the ping deadline plus
// two seconds.
websocket::Error onPong(websocket::Conn* conn) {
    Log.Debug(pongHandlerName, "Pong handler triggered");
    ticker::Deadline deadline = ticker::GetPingDeadline() + std::chrono::seconds(2);
    websocket::Error ec = conn->SetReadDeadline(deadline.steady);
    Log.Debugf(pongHandlerName, "Set read deadline to %s", deadline);
    return ec;
}

}  // namespace

net::awaitable<void> CreateConnection(http::Context& ctx) {
    auto ch = LookupSubscriber(ctx.Param("subscriberToken"));
    if (!ch) {
        std::string body = models::ResponseJSON({"ERR", "Subscriber token not found"});
        co_await ctx.JSON(404, std::move(body));
        co_return;
    }
    Log.Debug(createName, "Establishing WS connection");
    auto accept =
        websocket::CheckHandshake([&ctx](std::string_view name) { return ctx.HeaderValues(name); });
    if (!accept || !upgrader.CheckOrigin(ctx)) {
        for (const auto& [name, value] : websocket::RefusalHeaders) {
            ctx.SetHeader(name, value);
        }
        ctx.Status(websocket::RefusalStatus);
        std::string body(websocket::RefusalBody);
        co_await ctx.Write(std::move(body));
        co_return;
    }
    http::TakenConnection taken = ctx.TakeConnection();
    auto upgraded = co_await websocket::Accept(std::move(taken.socket), std::move(taken.leftover),
                                               std::move(*accept));
    if (!upgraded) {
        co_return;
    }
    std::shared_ptr<websocket::Conn> conn = std::move(*upgraded);
    Log.Debug(createName, "Connection upgraded");

    auto ccc = models::SignalQueue::Make();
    // The workers' places on the channel's queues exist before the listener count is raised, so
    // a publish or close running now waits for this connection instead of giving up on it.
    auto subscribers = models::Subscribe(ch);
    connection::PushRegistrations registrations{subscribers->SubscriberChannel->Join(),
                                                subscribers->PublisherChannel->RegisterTaker(),
                                                ccc->RegisterTaker(), subscribers};
    // A relay worker only when the channel has a hook URL now.
    std::optional<rendezvous::Taker<models::Text>> relayRegistration;
    if (!models::HookUrl(*ch).empty()) {
        relayRegistration.emplace(subscribers->SubscriberMessagesChannel->RegisterTaker());
    }
    subscribers.reset();

    websocket::Conn* raw = conn.get();
    conn->SetCloseHandler(
        [raw, ccc](int code, std::string) { return onCloseFrame(raw, ccc, code); });
    Log.Debug(createName, "Created CLOSE handler");
    conn->SetPongHandler([raw](std::string_view) { return onPong(raw); });
    Log.Debug(createName, "Created PONG handler");

    // Counted under the registry lock, unless a close has begun meanwhile: that close signals
    // only the connections it counted, so this one's push worker ends as if it had been signalled.
    const bool closing = models::AddListener(*ch);
    Log.Info(createName, "Creating WS handle routines");

    auto pushEnded = rendezvous::Done::Make();
    net::any_io_executor executor = conn->get_executor();
    Log.Debug(createName, "Started PUSH routine");
    connection::Spawn(
        executor,
        connection::PushDataToConnection(conn, ch, std::move(registrations), pushEnded, closing),
        "PUSH routine");
    if (relayRegistration) {
        Log.Debug(createName, "Started CALLBACK routine");
        connection::Spawn(executor,
                          callback::HandleSentData(ch, std::move(*relayRegistration), pushEnded),
                          "CALLBACK routine");
    } else {
        Log.Debug(createName, "Ignored CALLBACK routine. No hook url specified");
    }
}

net::awaitable<void> GetCounters(http::Context& ctx) {
    connection::LiveWorkers workers = connection::CountLiveWorkers();
    callback::HookStats hooks = callback::HookClient::Instance().Stats();
    json::Writer w;
    w.BeginObject();
    w.Key("channels");
    w.Int(static_cast<std::int64_t>(RegisteredChannels()));
    w.Key("push_workers");
    w.Int(workers.push);
    w.Key("read_workers");
    w.Int(workers.read);
    w.Key("relay_workers");
    w.Int(callback::CountLiveRelayWorkers());
    w.Key("hook_in_flight");
    w.Int(static_cast<std::int64_t>(hooks.inFlight));
    w.Key("hook_dropped");
    w.Int(static_cast<std::int64_t>(hooks.dropped));
    w.EndObject();
    std::string body = std::move(w).Take();
    co_await ctx.JSON(200, std::move(body));
}

}  // namespace controllers
