#pragma once

// The channel store of the shared mode (several nodes, state in Redis): the records and the
// subscriber-token keys live in Redis, every answer about a channel reads them there, and a
// publish or close reaches the subscribers of every node through the node's thread.

#include <memory>
#include <string>
#include <string_view>

#include "cluster/node.h"
#include "controllers/store.h"

namespace controllers {

// Starts the node (blocking until it is on Redis) and makes the shared store the process's
// store. Returns what failed, empty when the node is ready.
std::string StartSharedStore(const cluster::NodeSettings& settings);

}  // namespace controllers
