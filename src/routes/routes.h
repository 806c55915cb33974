#pragma once

// The engine and its route table.

#include <memory>

#include "http/engine.h"

namespace routes {

// The engine with its layers, fallback and every route, ready to serve.
std::unique_ptr<http::Engine> InitRoutes();
// GET /channel/subscribe/:subscriberToken.
void InitWSRoutes(http::Engine& engine);
// The management routes under /channel, behind the protection layer when managementProtect
// reads true.
void InitManagementRoutes(http::Engine& engine);

}  // namespace routes
