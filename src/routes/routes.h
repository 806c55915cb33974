#pragma once

// The engine and its route table.

#include <memory>
#include <string_view>

#include "http/engine.h"

namespace routes {

// The engine with its layers, fallback and every route, ready to serve. The listener is opened
// on `address` before the routes are made; when that fails, serving reports the error.
std::unique_ptr<http::Engine> InitRoutes(std::string_view address);
// GET /channel/subscribe/:subscriberToken.
void InitWSRoutes(http::Engine& engine);
// The management routes under /channel, behind the protection layer when managementProtect
// reads true. The protection admits the port the engine listens on, or the port setting when
// the engine is not listening.
void InitManagementRoutes(http::Engine& engine);

}  // namespace routes
