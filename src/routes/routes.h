#pragma once

// The engine and its route table.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/engine.h"
#include "setup/serverSettings.h"

namespace routes {

// The engine (made with OPTIONS) with its layers, fallback and every route, ready to serve. The
// listener is opened on `address` before the routes are made; when that fails, serving reports
// the error.
std::unique_ptr<http::Engine> InitRoutes(std::string_view address,
                                         const setup::ServerSettings& settings,
                                         http::EngineOptions options = {});
// GET /channel/subscribe/:subscriberToken; its connections ping every `pingInterval`
// (ticker::PingPeriod()).
void InitWSRoutes(http::Engine& engine);
// The management routes under /channel, behind the protection layer when `managementProtect`
// is true or a `managementKey` was read. The allow-list admits `allowedHostnames` on the port
// the engine listens on, or on `port` when the engine is not listening; the key check asks
// for the key.
void InitManagementRoutes(http::Engine& engine, const setup::ServerSettings& settings);

}  // namespace routes
