#pragma once

// The rendezvous queues a channel holds while it has subscribers, and the values they carry.

#include <atomic>
#include <cstddef>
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
using TextFanout = rendezvous::Fanout<Text>;
using SignalQueue = rendezvous::Queue<std::int64_t>;

// The relays of a channel: how many of its connections relay its subscribers' texts to the
// hook now. Nothing is put on it; a hand-over asks only whether the count is above zero.
class RelayCount : public std::enable_shared_from_this<RelayCount> {
public:
    // One connection's relay, counted while it is held; it keeps its count alive.
    class Relay {
    public:
        explicit Relay(std::shared_ptr<RelayCount> count) : count_(std::move(count)) {
            count_->count_.fetch_add(1);
        }
        Relay(Relay&&) noexcept = default;
        Relay& operator=(Relay&&) = delete;  // would drop a count without lowering it
        Relay(const Relay&) = delete;
        Relay& operator=(const Relay&) = delete;
        ~Relay() {
            if (count_) {
                count_->count_.fetch_sub(1);
            }
        }

    private:
        std::shared_ptr<RelayCount> count_;
    };

    [[nodiscard]] Relay Register() { return Relay(shared_from_this()); }
    [[nodiscard]] std::size_t Count() const { return count_.load(); }

private:
    std::atomic<std::size_t> count_{0};
};

// What a channel holds only while it has subscribers: its fan-out, its relay count and its
// three rendezvous queues. Made with the
// first subscriber (Subscribe) and released when the last holder lets it go: the subscriber
// connections' workers, and a publish or close while it hands values to them. The queues are
// fixed at creation and read without a lock.
struct Subscribers {
    // The published texts, handed to every subscriber's push side.
    std::shared_ptr<TextFanout> SubscriberChannel = TextFanout::Make();
    // The relays of the subscribers' own texts to the hook.
    std::shared_ptr<RelayCount> SubscriberMessagesChannel = std::make_shared<RelayCount>();
    // Not the publishes: the close signals, one ChannelCloseSignal per listener of a close.
    std::shared_ptr<SignalQueue> PublisherChannel = SignalQueue::Make();
    // A push side ended by a close signal offers ChannelSignalOk here; nothing waits on it.
    std::shared_ptr<SignalQueue> ResponseChannel = SignalQueue::Make();
};

}  // namespace models
