#pragma once

// Request handlers of the channel routes and the two registries they share.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "http/handler.h"
#include "models/channel.h"

namespace controllers {

namespace net = boost::asio;

// A registry is a set of records keyed by a token the record itself holds, so no token is stored
// twice; a look-up takes the token text. Hash and comparison are the exact text's.
template <std::string models::Channel::*Token>
struct ByToken {
    using is_transparent = void;
    static std::string_view key(std::string_view s) noexcept { return s; }
    static std::string_view key(const std::shared_ptr<models::Channel>& ch) noexcept {
        return (*ch).*Token;
    }
    template <class A>
    std::size_t operator()(const A& a) const noexcept {
        return std::hash<std::string_view>{}(key(a));
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return key(a) == key(b);
    }
};
using PublisherIndex = ByToken<&models::Channel::PublisherToken>;
using SubscriberIndex = ByToken<&models::Channel::SubscriberToken>;

template <class Index>
using Registry = std::unordered_set<std::shared_ptr<models::Channel>, Index, Index>;

// Both registries hold the same records, under their publisher and subscriber tokens. Guarded
// by models::RegistryLock().
extern Registry<PublisherIndex> publisherChannels;
extern Registry<SubscriberIndex> subscriberChannels;

// Look-ups under the registry lock; null when the token is not registered (exact comparison).
std::shared_ptr<models::Channel> LookupPublisher(std::string_view token);
std::shared_ptr<models::Channel> LookupSubscriber(std::string_view token);
// Draws the record's tokens anew while its publisher token is taken, then registers it in both
// registries, all in one hold of the lock. False when the random source fails.
[[nodiscard]] bool Register(const std::shared_ptr<models::Channel>& ch);
// Removes the record from both registries under its own tokens.
void Remove(const models::Channel& ch);
// Number of registered channels.
std::size_t RegisteredChannels();

net::awaitable<void> PrepareChannel(http::Context& ctx);
net::awaitable<void> GetAllChannels(http::Context& ctx);
net::awaitable<void> GetChannel(http::Context& ctx);
net::awaitable<void> EditChannel(http::Context& ctx);
net::awaitable<void> PushToConnection(http::Context& ctx);
net::awaitable<void> CloseConnection(http::Context& ctx);
// The subscribe handler; the connection it makes pings every `pingInterval`.
net::awaitable<void> CreateConnection(http::Context& ctx, std::chrono::seconds pingInterval);

// Live channels, workers and hook transfers as JSON; served only by test builds.
net::awaitable<void> GetCounters(http::Context& ctx);

}  // namespace controllers
