#include "models/channel.h"

#include <cerrno>
#include <cstdint>
#include <iterator>

#include <sys/random.h>

#include "models/channelBody.h"
#include "models/subscribers.h"

namespace models {

namespace {

bool systemRandom(unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = getrandom(buffer + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::atomic<RandomSource> randomSource{&systemRandom};

}  // namespace

void SetRandomSource(RandomSource source) {
    randomSource.store(source ? source : &systemRandom);
}

bool DrawToken(std::string& token) {
    unsigned char bytes[16];
    if (!randomSource.load()(bytes, sizeof bytes)) {
        return false;
    }
    static constexpr char digits[] = "0123456789abcdef";
    token.resize(32);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        token[2 * i] = digits[bytes[i] >> 4];
        token[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return true;
}

bool DrawTokens(Channel& ch) {
    return DrawToken(ch.PublisherToken) && DrawToken(ch.SubscriberToken);
}

std::shared_ptr<Channel> GenerateChannel(std::string_view body) {
    // Reading errors are ignored: whatever fields were read are used.
    ChannelBodyResult read = ReadChannelBody(body);
    auto ch = std::make_shared<Channel>();
    if (!DrawTokens(*ch)) {
        return nullptr;
    }
    ch->SubscriberMessageHookUrl = std::move(read.Fields.SubscriberMessageHookUrl);
    ch->Tag = std::move(read.Fields.Tag);
    return ch;
}

std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

namespace {

// Held through a walk; changes that find a walk under way wait on it.
std::mutex walkLock;
// A walk is under way; guarded by the registry lock.
bool walking = false;

}  // namespace

RegistryWrite::RegistryWrite() : registry_(RegistryLock()) {
    if (walking) {
        // Holding the walk lock keeps the next walk from starting before this change is made.
        registry_.unlock();
        walk_ = std::unique_lock(walkLock);
        registry_.lock();
    }
}

RegistryWalk::RegistryWalk() : walk_(walkLock) {
    std::lock_guard hold(RegistryLock());
    walking = true;
}

RegistryWalk::~RegistryWalk() {
    std::lock_guard hold(RegistryLock());
    walking = false;
}

namespace {

// The subscriber state of a channel is guarded by one of a few locks picked by the record's
// address, so a channel carries no lock of its own and channels seldom share one. No reference to
// a state may be dropped while one is held: the last one takes it again to forget the state.
std::mutex& subscriberLock(const Channel& ch) {
    static std::mutex locks[64];
    auto address = reinterpret_cast<std::uintptr_t>(&ch);
    return locks[(address / alignof(Channel)) % std::size(locks)];
}

}  // namespace

std::shared_ptr<Subscribers> Subscribe(const std::shared_ptr<Channel>& ch) {
    std::lock_guard hold(subscriberLock(*ch));
    if (auto current = ch->subscribers.lock()) {
        return current;
    }
    // When the last holder lets go, the queues go with it and the channel forgets the state,
    // unless a newer one has been made meanwhile. The deleter holds the channel weakly: a
    // channel that is gone has nothing left to forget.
    std::shared_ptr<Subscribers> made(new Subscribers(),
                                      [owner = std::weak_ptr<Channel>(ch)](Subscribers* state) {
                                          delete state;
                                          if (auto c = owner.lock()) {
                                              std::lock_guard forget(subscriberLock(*c));
                                              if (c->subscribers.expired()) {
                                                  c->subscribers.reset();
                                              }
                                          }
                                      });
    ch->subscribers = made;
    return made;
}

std::shared_ptr<Subscribers> CurrentSubscribers(const Channel& ch) {
    std::lock_guard hold(subscriberLock(ch));
    return ch.subscribers.lock();
}

ChannelView SnapshotLocked(const Channel& ch) {
    return ChannelView{ch.PublisherToken, ch.SubscriberToken, ch.SubscriberMessageHookUrl, ch.Tag,
                       ch.Listeners.load()};
}

ChannelView Snapshot(const Channel& ch) {
    std::lock_guard hold(RegistryLock());
    return SnapshotLocked(ch);
}

std::string HookUrl(const Channel& ch) {
    std::lock_guard hold(RegistryLock());
    return ch.SubscriberMessageHookUrl.value_or(std::string());
}

void MarkClosing(Channel& ch) {
    std::lock_guard hold(RegistryLock());
    ch.Closing = true;
}

bool AddListener(Channel& ch) {
    std::lock_guard hold(RegistryLock());
    if (ch.Closing) {
        return true;
    }
    ch.Listeners.fetch_add(1);
    return false;
}

}  // namespace models
