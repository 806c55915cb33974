#include "routes/routes.h"

#include <optional>

#include "controllers/channelController.h"
#include "controllers/sharedController.h"
#include "controllers/sharedNode.h"
#include "middleware/managementRouteProtection.h"

namespace routes {

namespace net = boost::asio;

namespace {

http::NamedHandler named(std::string name, net::awaitable<void> (*fn)(http::Context&)) {
    return {std::move(name), fn};
}

// The subscribe route, in either mode. A subscription is decided on its head: the engine never
// reads a body for it.
void subscribeRoute(http::Engine& engine, std::chrono::seconds pingInterval,
                    net::awaitable<void> (*create)(http::Context&, std::chrono::seconds)) {
    http::RouterGroup group = engine.Group("channel/subscribe");
    group.GET(
        ":subscriberToken",
        {.name = "controllers.CreateConnection",
         .fn = [pingInterval, create](http::Context& ctx) { return create(ctx, pingInterval); },
         .readsBody = false});
}

// The route table with the handlers named; the names are the same in both modes.
struct Handlers {
    net::awaitable<void> (*prepare)(http::Context&);
    net::awaitable<void> (*showAll)(http::Context&);
    net::awaitable<void> (*show)(http::Context&);
    net::awaitable<void> (*publish)(http::Context&);
    net::awaitable<void> (*close)(http::Context&);
    net::awaitable<void> (*edit)(http::Context&);
};

void managementRoutes(http::Engine& engine, const setup::ServerSettings& settings,
                      const Handlers& h) {
    http::RouterGroup group = engine.Group("channel");
    // One layer holds the allow-list, the management key, or both.
    if (settings.managementProtect || !settings.managementKey.empty()) {
        std::optional<middleware::HostCheck> hosts;
        if (settings.managementProtect) {
            // A listening engine has a port other than 0, the one it got for ":0".
            std::int64_t port = engine.Port() != 0 ? engine.Port() : settings.port;
            hosts = middleware::HostCheck{settings.allowedHostnames, port};
        }
        group.Use(middleware::NewManagementRouteProtection(hosts, settings.managementKey));
    }
    group.POST("prepare", named("controllers.PrepareChannel", h.prepare));

    http::RouterGroup show = group.Group("show");
    show.GET("", named("controllers.GetAllChannels", h.showAll));
    show.GET(":publisherToken", named("controllers.GetChannel", h.show));

    http::RouterGroup publish = group.Group("publish");
    publish.POST(":publisherToken", named("controllers.PushToConnection", h.publish));
    publish.DELETE(":publisherToken", named("controllers.CloseConnection", h.close));

    http::RouterGroup edit = group.Group("edit");
    edit.PATCH(":publisherToken", named("controllers.EditChannel", h.edit));
}

// The shared mode's handlers on the same routes.
void initSharedRoutes(http::Engine& engine, const setup::ServerSettings& settings) {
    namespace shared = controllers::shared;
    subscribeRoute(engine, std::chrono::seconds(settings.pingInterval), &shared::CreateConnection);
    managementRoutes(engine, settings,
                     {&shared::PrepareChannel, &shared::GetAllChannels, &shared::GetChannel,
                      &shared::PushToConnection, &shared::CloseConnection, &shared::EditChannel});
}

}  // namespace

std::unique_ptr<http::Engine> InitRoutes(std::string_view address,
                                         const setup::ServerSettings& settings,
                                         http::EngineOptions options) {
    options.jsonLines = settings.logFormat == setup::LogFormat::Json;
    auto engine = std::make_unique<http::Engine>(options);
    (void)engine->Listen(address);  // a failure is kept and returned by Serve
    engine->SetMaskedParams({"publisherToken", "subscriberToken"});
    engine->Use(engine->AccessLogLayer());
    engine->Use(engine->RecoveryLayer());
    engine->NoRoute(http::EndpointNotFound());
    if (controllers::shared::Enabled()) {
        initSharedRoutes(*engine, settings);
    } else {
        InitWSRoutes(*engine, std::chrono::seconds(settings.pingInterval));
        InitManagementRoutes(*engine, settings);
    }
#ifdef SWITCHBOARD_TEST_COUNTERS
    // Test builds only: live workers and transfers, for soak checks. Never in a release build.
    engine->GET("debug/counters", named("controllers.GetCounters", &controllers::GetCounters));
#endif
    return engine;
}

void InitWSRoutes(http::Engine& engine, std::chrono::seconds pingInterval) {
    subscribeRoute(engine, pingInterval, &controllers::CreateConnection);
}

void InitManagementRoutes(http::Engine& engine, const setup::ServerSettings& settings) {
    managementRoutes(
        engine, settings,
        {&controllers::PrepareChannel, &controllers::GetAllChannels, &controllers::GetChannel,
         &controllers::PushToConnection, &controllers::CloseConnection, &controllers::EditChannel});
}

}  // namespace routes
