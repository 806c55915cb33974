#include "routes/routes.h"

#include <optional>

#include "controllers/channelController.h"
#include "middleware/managementRouteProtection.h"

namespace routes {

namespace net = boost::asio;

namespace {

http::NamedHandler named(std::string name, net::awaitable<void> (*fn)(http::Context&)) {
    return {std::move(name), fn};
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
    // One set of handlers in either mode: they ask the process's channel store.
    InitWSRoutes(*engine);
    InitManagementRoutes(*engine, settings);
#ifdef SWITCHBOARD_TEST_COUNTERS
    // Test builds only: live workers and transfers, for soak checks. Never in a release build.
    engine->GET("debug/counters", named("controllers.GetCounters", &controllers::GetCounters));
#endif
    return engine;
}

// A subscription is decided on its head: the engine never reads a body for it.
void InitWSRoutes(http::Engine& engine) {
    http::RouterGroup group = engine.Group("channel/subscribe");
    group.GET(":subscriberToken", {.name = "controllers.CreateConnection",
                                   .fn = controllers::CreateConnection,
                                   .readsBody = false});
}

void InitManagementRoutes(http::Engine& engine, const setup::ServerSettings& settings) {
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
    group.POST("prepare", named("controllers.PrepareChannel", &controllers::PrepareChannel));

    http::RouterGroup show = group.Group("show");
    show.GET("", named("controllers.GetAllChannels", &controllers::GetAllChannels));
    show.GET(":publisherToken", named("controllers.GetChannel", &controllers::GetChannel));

    http::RouterGroup publish = group.Group("publish");
    publish.POST(":publisherToken",
                 named("controllers.PushToConnection", &controllers::PushToConnection));
    publish.DELETE(":publisherToken",
                   named("controllers.CloseConnection", &controllers::CloseConnection));

    http::RouterGroup edit = group.Group("edit");
    edit.PATCH(":publisherToken", named("controllers.EditChannel", &controllers::EditChannel));
}

}  // namespace routes
