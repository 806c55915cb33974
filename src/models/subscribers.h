#pragma once

// The rendezvous queues a channel holds while it has subscribers, and the values they carry.

#include <cstdint>
#include <memory>
#include <string>

#include "rendezvous/fanout.h"
#include "rendezvous/queue.h"

namespace models {

// Values on the integer queues of a channel and of a connection.
inline constexpr std::int64_t ChannelSignalOk = 0;
inline constexpr std::int64_t ChannelSignalError = 1;
inline constexpr std::int64_t ChannelCloseSignal = 2;

// A text travels as one immutable, shared buffer: every push worker writes the same bytes.
using Text = std::shared_ptr<const std::string>;
using TextQueue = rendezvous::Queue<Text>;
using TextFanout = rendezvous::Fanout<Text>;
using SignalQueue = rendezvous::Queue<std::int64_t>;

// What a channel holds only while it has subscribers: its four rendezvous queues. Made with the
// first subscriber (Subscribe) and released when the last holder lets it go: the subscriber
// connections' workers, and a publish or close while it hands values to them. The queues are
// fixed at creation and read without a lock.
struct Subscribers {
    // The published texts, handed to every subscriber's push side.
    std::shared_ptr<TextFanout> SubscriberChannel = TextFanout::Make();
    // Nothing is put on it: each relay of the channel is registered on it as a taker, and a
    // subscriber's text is handed to the hook only while it counts one (callback::HandOver).
    std::shared_ptr<TextQueue> SubscriberMessagesChannel = TextQueue::Make();
    // Not the publishes: the close signals, one ChannelCloseSignal per listener of a close.
    std::shared_ptr<SignalQueue> PublisherChannel = SignalQueue::Make();
    // A push side ended by a close signal offers ChannelSignalOk here; nothing waits on it.
    std::shared_ptr<SignalQueue> ResponseChannel = SignalQueue::Make();
};

}  // namespace models
