#pragma once

// The channel store of a single node: every channel in this process, in two registries (one
// under the publisher token, one under the subscriber token) guarded by models::RegistryLock().

#include <memory>
#include <string_view>

#include "controllers/store.h"

namespace controllers {

// The process's local store (the one in use unless the shared store was started).
ChannelStore& LocalChannels();

// Sends a close signal to each subscriber connection of the channel on this node, after marking
// it closing; completes when each has taken its signal or left. The shared store's node runs it
// for a close heard from Redis.
net::awaitable<void> CloseLocally(std::shared_ptr<models::Channel> ch);

}  // namespace controllers
