#include "connection/connectionHandlers.h"

#include <atomic>
#include <exception>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "logger/logger.h"
#include "rendezvous/random.h"
#include "rendezvous/select.h"
#include "ticker/runTicker.h"
#include "ticker/ticker.h"
#include "websocket/conn.h"

namespace connection {

using logger::Log;

namespace {

constexpr std::string_view pushName = "PushDataToConnection";
constexpr std::string_view readName = "readDataFromConnection";
// A turn stops taking more texts once it holds this many bytes.
constexpr std::size_t maxBatchBytes = std::size_t{256} << 10;

std::atomic<std::int64_t> livePush{0};
std::atomic<std::int64_t> liveRead{0};

// Counts one live worker for as long as the coroutine frame that holds it exists.
class Alive {
public:
    explicit Alive(std::atomic<std::int64_t>& counter) : counter_(counter) {
        counter_.fetch_add(1);
    }
    ~Alive() { counter_.fetch_sub(1); }
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;

private:
    std::atomic<std::int64_t>& counter_;
};

}  // namespace

LiveWorkers CountLiveWorkers() {
    return {livePush.load(), liveRead.load()};
}

void handleConnClose(websocket::Conn& conn, models::Channel& ch) {
    conn.Close();
    ch.Listeners.fetch_sub(1);
}

void Spawn(const net::any_io_executor& executor, net::awaitable<void> worker, const char* name) {
    net::co_spawn(executor, std::move(worker), [name](std::exception_ptr e) {
        if (!e) {
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            Log.Errorf("Spawn", "%s ended with a fault: %s", std::string_view(name), ex.what());
        } catch (...) {
            Log.Errorf("Spawn", "%s ended with a fault", std::string_view(name));
        }
    });
}

net::awaitable<void> PushDataToConnection(std::shared_ptr<websocket::Conn> conn,
                                          std::shared_ptr<models::Channel> ch,
                                          PushRegistrations registrations,
                                          std::shared_ptr<rendezvous::Done> ended, bool closing) {
    Alive alive(livePush);
    auto tickerChan = ticker::RunTicker(conn->get_executor());
    Log.Debug(pushName, "PUSH routine ticker started");
    auto pcc = models::SignalQueue::Make();
    auto pccTaker = pcc->RegisterTaker();
    Spawn(conn->get_executor(), readDataFromConnection(conn, registrations.subscribers, pcc),
          "READ routine");
    Log.Debug(pushName, "Created PUSH routine");

    std::minstd_rand rng = rendezvous::NewRandom();
    // Texts taken in one turn, written together; capacity is kept for the next turn.
    std::vector<models::Text> batch;

    enum class Exit { CloseSignal, PingFailed, ClientClosed, ReadEnded };
    Exit exit = Exit::ReadEnded;
    auto closeSignalTaken = [&exit] {
        Log.Info(pushName, "PUSH routine received CLOSE signal");
        exit = Exit::CloseSignal;
    };
    if (closing) {
        closeSignalTaken();
    }
    // What is ready is taken without waiting, but never twice in a row: every other turn goes
    // through a waiting select, which lets the other connections of this thread run.
    const auto cases =
        std::tuple(rendezvous::Recv(registrations.subscriber),
                   rendezvous::Recv(registrations.publisher), rendezvous::Recv(tickerChan),
                   rendezvous::Recv(registrations.ccc), rendezvous::Recv(pccTaker));
    bool polled = false;
    for (bool serving = !closing; serving;) {
        auto ready =
            polled ? std::nullopt
                   : std::apply([&](auto... c) { return rendezvous::TrySelect(rng, c...); }, cases);
        polled = ready.has_value();
        if (!ready) {
            auto waited = co_await std::apply(
                [&](auto... c) { return rendezvous::Select(rng, c...); }, cases);
            ready.emplace(std::move(waited));
        }
        auto& picked = *ready;
        switch (picked.index()) {
            case 0: {
                // Every text already waiting for this worker goes out in the same write, up to
                // a bound; while the write runs the worker takes nothing more, so a subscriber
                // that reads slowly holds its publishers back instead of growing a backlog here.
                batch.push_back(std::move(std::get<0>(picked)));
                std::size_t bytes = batch.back()->size();
                while (batch.size() < websocket::Conn::MaxBatch && bytes < maxBatchBytes) {
                    auto more = registrations.subscriber.TryTake();
                    if (!more) {
                        break;
                    }
                    bytes += (*more)->size();
                    batch.push_back(std::move(*more));
                }
                for (const models::Text& text : batch) {
                    Log.Infof(pushName, "PUSH routine received data: %s", logger::Escaped{*text});
                }
                // A write that cannot finish by the ping deadline fails and its error sticks,
                // so a subscriber that stops reading holds nobody for ever: the next ping ends
                // the connection.
                const auto now = conn->TryWriteTexts(batch);
                websocket::Error ec = now.ec;
                if (!now.finished) {
                    auto deadline = ticker::GetPingDeadline();
                    auto rest = co_await conn->WriteTexts(batch, deadline.steady, now.written);
                    ec = rest;
                }
                if (!ec) {
                    for (std::size_t i = 0; i < batch.size(); ++i) {
                        Log.Debug(pushName, "PUSH routine successfully posted data");
                    }
                }
                batch.clear();
                break;
            }
            case 1:
                if (std::get<1>(picked) == models::ChannelCloseSignal) {
                    closeSignalTaken();
                    serving = false;
                }
                break;
            case 2: {
                Log.Debug(pushName, "Got ticker push");
                Log.Debug(pushName, "Writing ping message");
                auto deadline = ticker::GetPingDeadline();
                std::string payload;
                auto ec = co_await conn->WriteControl(websocket::Opcode::Ping, std::move(payload),
                                                      deadline.steady);
                if (!ec) {
                    Log.Debug(pushName, "Wrote ping message successfully");
                    break;
                }
                Log.Info(pushName, "Cannot ping client. Considering it disconnected.");
                exit = Exit::PingFailed;
                serving = false;
                break;
            }
            case 3:
                Log.Info(pushName,
                         "PUSH routine got client disconnect message. Closing PUSH routine");
                exit = Exit::ClientClosed;
                serving = false;
                break;
            default:
                Log.Info(pushName,
                         "PUSH routine got shutdown message from READ routine. Closing PUSH "
                         "routine");
                exit = Exit::ReadEnded;
                serving = false;
                break;
        }
    }

    // Left the loop for good: no more texts, signals or notices are taken (hand-overs to this
    // worker drop from now on), the ticker stops and the relay worker of this connection ends.
    auto response = registrations.subscribers->ResponseChannel;
    registrations = PushRegistrations{};
    pccTaker = {};
    tickerChan->Stop();
    ended->Fire();

    if (exit == Exit::CloseSignal) {
        auto deadline = ticker::GetPingDeadline();
        std::string payload;
        auto ec = co_await conn->WriteControl(websocket::Opcode::Close, std::move(payload),
                                              deadline.steady);
        (void)ec;  // the connection is closed whether or not the frame went out
        conn->Close();
        // Nothing waits on ResponseChannel; the offer is dropped unless someone is waiting.
        (void)response->Offer(models::ChannelSignalOk);
        Log.Info(pushName, "PUSH routine closed");
        co_return;
    }
    handleConnClose(*conn, *ch);
    if (exit == Exit::PingFailed) {
        Log.Info(pushName, "Closing PUSH routine");
    }
}

net::awaitable<void> readDataFromConnection(std::shared_ptr<websocket::Conn> socket,
                                            std::shared_ptr<models::Subscribers> channel,
                                            std::shared_ptr<models::SignalQueue> pcc) {
    Alive alive(liveRead);
    for (;;) {
        auto read = co_await socket->ReadMessage();
        if (!read) {
            // The text of a close error carries the subscriber's reason.
            Log.Errorf(readName, "Reading error caught: %s. Closing READ routine.",
                       logger::Escaped{read.error().text});
            auto handed = co_await pcc->Put(models::ChannelSignalError);
            (void)handed;
            co_return;
        }
        websocket::Message& msg = *read;
        if (msg.type != websocket::MessageType::Text) {
            Log.Debug(readName, "Got unsupported message. Ignoring...");
            continue;
        }
        Log.Infof(readName, "Got a text message from listener: %s", logger::Escaped{msg.data});
        auto text = std::make_shared<const std::string>(std::move(msg.data));
        // Dropped when the channel has no relay worker left.
        auto handed = co_await channel->SubscriberMessagesChannel->Put(std::move(text));
        (void)handed;
    }
}

}  // namespace connection
