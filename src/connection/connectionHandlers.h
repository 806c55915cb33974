#pragma once

// The workers of one subscriber connection: the push worker writes and closes it, the read
// worker reads it. Both run on the connection's loop and hold the channel until they end.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "models/channel.h"
#include "rendezvous/signal.h"

namespace websocket {
class Conn;
}

namespace connection {

namespace net = boost::asio;

// The push worker's places on the queues it takes from. They are made by the subscribe handler
// before the listener count is raised, so a publish or a close that runs meanwhile waits for
// this worker instead of giving up on it; the worker drops them when it leaves its loop.
struct PushRegistrations {
    rendezvous::FanoutMember<models::Text> subscriber;  // of SubscriberChannel
    rendezvous::Taker<std::int64_t> publisher;          // on PublisherChannel
    rendezvous::Taker<std::int64_t> ccc;                // on the connection's close-notice queue
    std::shared_ptr<models::Subscribers> subscribers;   // the channel's, held while registered
};

// Serves one connection until the close signal, a failed ping, the subscriber's close frame or
// the end of reading. Fires `ended` once it has left its loop for good. With `closing` (the
// channel's close had begun when the connection was counted) it serves as if the close signal
// were the first thing it took.
net::awaitable<void> PushDataToConnection(std::shared_ptr<websocket::Conn> conn,
                                          std::shared_ptr<models::Channel> ch,
                                          PushRegistrations registrations,
                                          std::shared_ptr<rendezvous::Done> ended, bool closing);

// Reads whole messages until the first read error, handing texts to the channel's relay
// workers and the end of reading to the push worker over pcc.
net::awaitable<void> readDataFromConnection(std::shared_ptr<websocket::Conn> socket,
                                            std::shared_ptr<models::Subscribers> channel,
                                            std::shared_ptr<models::SignalQueue> pcc);

// Closes the TCP link (no frame) and lowers the channel's listener count.
void handleConnClose(websocket::Conn& conn, models::Channel& ch);

// Workers alive now, for a test build's counters and for soak checks.
struct LiveWorkers {
    std::int64_t push;
    std::int64_t read;
};
LiveWorkers CountLiveWorkers();

// Starts a worker on an executor; a fault escaping it is logged, never rethrown.
void Spawn(const net::any_io_executor& executor, net::awaitable<void> worker, const char* name);

}  // namespace connection
