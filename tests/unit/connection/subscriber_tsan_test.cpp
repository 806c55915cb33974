#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "subscriberFixture.h"

namespace connection_test {
namespace {

constexpr std::uint8_t finText = 0x81;
constexpr std::uint8_t close = 0x88;

// A client on its own thread: reads texts until it has `wanted` of them (then closes the
// handshake) or the stream ends.
struct Reader {
    Peer peer;
    std::size_t wanted;
    std::vector<std::string> got;
    std::thread thread;

    Reader(Peer p, std::size_t n) : peer(std::move(p)), wanted(n) {
        thread = std::thread([this] {
            while (got.size() < wanted) {
                auto frame = ReadFrame(peer.client);
                if (!frame) {
                    return;
                }
                if (frame->b0 == finText) {
                    got.push_back(std::move(frame->payload));
                }
            }
            // Cut meanwhile, the stream takes nothing more.
            boost::system::error_code ec;
            net::write(peer.client, net::buffer(ClientFrame(close, ClosePayload(1000))), ec);
            while (ReadFrame(peer.client)) {
            }
        });
    }
    // Ends the stream both ways from under the reading thread.
    void Cut() { ::shutdown(peer.client.native_handle(), SHUT_RDWR); }
};

// Each text at most once, and the texts of each publisher in the order published ("p-i").
void expectOnceInOrder(const std::vector<std::string>& got) {
    std::set<std::string> seen;
    std::map<std::string, int> last;
    for (const auto& t : got) {
        EXPECT_TRUE(seen.insert(t).second) << "twice: " << t;
        const auto dash = t.find('-');
        const std::string who = t.substr(0, dash);
        const int i = std::stoi(t.substr(dash + 1));
        auto [at, fresh] = last.emplace(who, i);
        if (!fresh) {
            EXPECT_LT(at->second, i) << "out of order: " << t;
            at->second = i;
        }
    }
}

class ManyLoops : public SubscriberTest {
protected:
    ManyLoops() : SubscriberTest(3) {
        // Quiet: the log is not what is looked at here.
        logger::Log.SetThreshold(logger::Level::Critical);
        StartLoops();
    }
};

// Publishes count texts from a loop, as a publish handler does, and reports each one's copies.
net::awaitable<void> publishFromLoop(std::shared_ptr<models::Subscribers> subs, int count,
                                     std::function<void(std::size_t)> counted) {
    for (int i = 0; i < count; ++i) {
        auto value = std::make_shared<const std::string>("loop-" + std::to_string(i));
        const std::size_t copies = co_await subs->SubscriberChannel->Publish(std::move(value));
        counted(copies);
    }
}

// Publishes from other threads and from a loop reach subscribers on every loop while others join
// and leave: a subscriber there throughout takes every text once, in each publisher's order; one
// that joins or leaves meanwhile takes no text twice or out of order; every publish counts the
// subscribers there throughout; at the end every connection is gone and uncounted.
TEST_F(ManyLoops, PublishesFromAnyThreadReachEverySubscriberOnce) {
    constexpr int perPublisher = 300;
    constexpr int threadPublishers = 2;
    constexpr std::size_t total = perPublisher * (threadPublishers + 1);
    constexpr std::size_t stayers = 6;
    const auto before = connection::CountLiveWorkers();
    auto ch = std::make_shared<models::Channel>();
    // Held for the whole run, so every subscriber joins the same queues the publishers use.
    auto subs = models::Subscribe(ch);

    std::vector<std::unique_ptr<Reader>> stay;
    for (std::size_t i = 0; i < stayers; ++i) {
        stay.push_back(std::make_unique<Reader>(Open(ch, i % loops_.Count()), total));
    }

    // Some come and go before the publishes start, more while they run.
    std::vector<std::unique_ptr<Reader>> churn;
    std::minstd_rand rng(7);
    auto join = [&](std::size_t n) {
        churn.push_back(std::make_unique<Reader>(Open(ch, n % loops_.Count()), 1 + rng() % 40));
        if (n % 4 == 3) {
            churn[n - 1 - rng() % 3]->Cut();
        }
    };
    std::size_t joined = 0;
    for (; joined < 8; ++joined) {
        join(joined);
    }

    std::atomic<int> publishing{threadPublishers + 1};
    std::atomic<std::size_t> fewestCopies{SIZE_MAX};
    auto counted = [&](std::size_t copies) {
        std::size_t seen = fewestCopies.load();
        while (copies < seen && !fewestCopies.compare_exchange_weak(seen, copies)) {
        }
    };
    auto text = [](const std::string& who, int i) {
        return std::make_shared<const std::string>(who + "-" + std::to_string(i));
    };
    std::vector<std::thread> publishers;
    for (int p = 0; p < threadPublishers; ++p) {
        publishers.emplace_back([&, p] {
            for (int i = 0; i < perPublisher; ++i) {
                std::promise<void> done;
                subs->SubscriberChannel->Publish(text("t" + std::to_string(p), i),
                                                 [&](std::size_t copies) {
                                                     counted(copies);
                                                     done.set_value();
                                                 });
                done.get_future().get();
            }
            --publishing;
        });
    }
    std::promise<void> loopDone;
    net::co_spawn(loops_.At(1), publishFromLoop(subs, perPublisher, counted),
                  [&](std::exception_ptr) {
                      --publishing;
                      loopDone.set_value();
                  });

    for (; joined < 60 || publishing.load() > 0; ++joined) {
        join(joined);
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 1000));
    }
    for (auto& t : publishers) {
        t.join();
    }
    loopDone.get_future().get();
    for (auto& r : churn) {
        r->Cut();
    }

    for (auto& r : stay) {
        r->thread.join();
        EXPECT_EQ(r->got.size(), total);
        expectOnceInOrder(r->got);
    }
    for (auto& r : churn) {
        r->thread.join();
        expectOnceInOrder(r->got);
    }
    EXPECT_GE(fewestCopies.load(), stayers);
    for (auto& r : stay) {
        EXPECT_TRUE(r->peer.Ended());
    }
    for (auto& r : churn) {
        EXPECT_TRUE(r->peer.Ended());
    }
    EXPECT_EQ(ch->Listeners.load(), 0);
    EXPECT_EQ(subs->SubscriberChannel->Members(), 0u);
    const auto after = connection::CountLiveWorkers();
    EXPECT_EQ(after.push, before.push);
    EXPECT_EQ(after.read, before.read);
}

}  // namespace
}  // namespace connection_test
