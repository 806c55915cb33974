#include "cluster/node.h"

#include <atomic>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <netdb.h>
#include <sys/socket.h>

#include "cluster/keys.h"
#include "cluster/messages.h"
#include "logger/logger.h"
#include "models/channel.h"
#include "models/channelView.h"
#include "rendezvous/loops.h"

// g++ 12 with optimisation reports Asio's coroutine frames (allocated and freed by the frame's
// own operator new and delete) as mismatched once they are inlined into these handlers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace cluster {

using logger::Log;
using models::Channel;

namespace {

constexpr std::string_view nodeName = "SharedState";

// Texts above this size cross Redis by reference: stored under a key of their own, which the
// message names. Redis drops a subscriber whose output buffer grows past its pub/sub limit, so a
// large text must not go through the topic itself.
constexpr std::size_t byReference = 64 * 1024;
// A text stored by reference outlives every wait of its publish: it is deleted once every report
// is in, and expires by itself when the sender lost Redis first.
constexpr std::chrono::seconds textExpiry{120};

enum class Kind : std::uint8_t { Publish, Close };

// A channel this node holds subscribers for, or is taking its first ones for.
struct Entry {
    enum class State : std::uint8_t { Unsubscribed, Subscribing, Subscribed, Unsubscribing };
    std::shared_ptr<Channel> ch;
    std::size_t holders = 0;  // places taken and not let go, and places being taken
    State state = State::Unsubscribed;
    bool closed = false;       // a close was heard: no new place is given
    bool checking = false;     // the record is being read again after the subscription
    bool recount = false;      // subscribed again after a lost link: its count is to be rewritten
    bool fetching = false;     // a text sent by reference is being read; later messages wait
    std::int64_t counted = 0;  // this node's subscribers counted in the listener hash
    std::deque<ChannelMessage> backlog;  // publishes and closes only
    std::vector<std::function<void(Held)>> waiting;
};

// A publish or close this node sent and waits on.
struct Pending {
    std::string id;
    std::int64_t expected = -1;  // PUBLISH's count of listening nodes, once known
    std::unordered_set<std::string> reported;
    std::function<void(bool)> done;
    std::chrono::steady_clock::time_point sent;
    bool checking = false;
    std::string textKey;  // the key of a text sent by reference
    bool stored = true;   // false when Redis refused to store that text
};

class Node {
public:
    Node(NodeSettings s, NodeHooks h)
        : settings(std::move(s))
        , hooks(std::move(h))
        , instance(settings.name + "/" +
                   Sha256Hex(
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                       std::to_string(::getpid()))
                       .substr(0, 12))
        , reportTopic(ReportTopic(instance)) {}

    net::io_context ctx;
    Link commands{ctx};
    Link subscriptions{ctx};
    NodeSettings settings;
    const NodeHooks hooks;
    const std::string instance;
    const std::string reportTopic;
    bool healthy = false;
    bool attaching = false;  // links being made, logged in and subscribed
    unsigned epoch = 0;      // advanced at every attempt to make the links
    std::chrono::steady_clock::time_point attachStarted;
    std::chrono::milliseconds backoff{100};
    std::mt19937 jitter{std::random_device{}()};
    std::uint64_t beatSeq = 0;  // the last heart beat sent on the own report topic
    std::uint64_t beatHeard = 0;
    std::chrono::steady_clock::time_point beatSent;
    net::steady_timer watch{ctx};
    net::steady_timer retry{ctx};
    std::function<void(bool)> reportSubscribed;
    std::unordered_map<std::string, Entry> entries;
    std::unordered_map<std::uint64_t, Pending> pending;
    std::uint64_t nextId = 0;
    net::steady_timer beat{ctx};
    bool leaving = false;  // the process is stopping: the heart beat is gone and stays gone

    // What the admin listener reads from its own thread, written here whenever it changes.
    std::atomic<bool> linkedShown{false};
    std::atomic<std::size_t> waitingShown{0};
    std::atomic<std::size_t> heldShown{0};
    std::atomic<std::int64_t> channelsShown{-1};

    void show() {
        linkedShown.store(healthy, std::memory_order_relaxed);
        waitingShown.store(pending.size(), std::memory_order_relaxed);
        heldShown.store(entries.size(), std::memory_order_relaxed);
    }

    void command(Args args) {
        commands.Command(args, [](Reply) {});
    }

    // A command, or the heart beat's round trip through both links, is this late: Redis counts
    // as hung and the links are let go.
    std::chrono::milliseconds deadline() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(settings.heartbeat * 2);
    }

    void dropLinks(const std::string& why) {
        commands.Drop(why);
        subscriptions.Drop(why);
        if (auto fn = std::move(reportSubscribed)) {
            fn(false);
        }
    }

    void lost(unsigned from) {
        if (!healthy || from != epoch) {
            return;
        }
        healthy = false;
        beat.cancel();
        Log.Error(nodeName, "Lost the link to Redis");
        // The other nodes stop waiting for this one once its heart beat lapses.
        dropLinks("link lost");
        // Nothing more can be heard: the waits end as failures.
        auto waiting = std::move(pending);
        pending.clear();
        for (auto& [pid, p] : waiting) {
            p.done(false);
        }
        // Subscriptions still waiting for their confirmation fail too; the topics of the others
        // are taken up again on the next links.
        for (auto it = entries.begin(); it != entries.end();) {
            Entry& e = it->second;
            failWaiting(e);
            e.state = Entry::State::Unsubscribed;
            e.checking = false;
            if (e.holders == 0 && !e.fetching) {
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        show();
        scheduleAttach();
    }

    void scheduleAttach() {
        std::uniform_int_distribution<long long> spread(backoff.count() / 2, backoff.count());
        retry.expires_after(std::chrono::milliseconds(spread(jitter)));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
        retry.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                reattach();
            }
        });
    }

    void reattach();

    // Every quarter of a deadline: lets go of links that hang.
    void watchdog() {
        const auto now = std::chrono::steady_clock::now();
        const auto late = deadline();
        auto oldest = commands.OldestWait();
        if (healthy) {
            if ((oldest && now - *oldest > late) ||
                (beatHeard < beatSeq && now - beatSent > late)) {
                Log.Error(nodeName, "Redis did not answer in time");
                lost(epoch);
            }
        } else if (attaching && now - attachStarted > late) {
            dropLinks("Redis did not answer in time");
        }
        watch.expires_after(late / 4);
        watch.async_wait([this](boost::system::error_code ec) {
            if (!ec) {
                watchdog();
            }
        });
    }

    // The places waiting for the channel's subscription are not given.
    static void failWaiting(Entry& e) {
        auto holds = std::move(e.waiting);
        e.waiting.clear();
        e.holders -= holds.size();
        for (auto& fn : holds) {
            Held failed;
            failed.failed = true;
            fn(std::move(failed));
        }
    }

    // The heart beat goes out on the command link to the node's own report topic; the heart-beat
    // key is renewed when it comes back on the subscription link, so it proves both links.
    void heartbeat() {
        if (leaving) {
            return;
        }
        if (beatHeard == beatSeq) {
            beatSent = std::chrono::steady_clock::now();
            command({"PUBLISH", reportTopic, Encode(Beat{++beatSeq})});
        }
        // The number of channels, for the metrics: at most one interval old.
        commands.Command({"SCARD", ChannelsKey()}, [this](Reply r) {
            if (r.kind == Reply::Kind::Integer) {
                channelsShown.store(r.integer, std::memory_order_relaxed);
            }
        });
        sweep();
        beat.expires_after(settings.heartbeat);
        beat.async_wait([this](boost::system::error_code ec) {
            if (!ec && healthy) {
                heartbeat();
            }
        });
    }

    void renewHeartbeat() {
        if (leaving) {
            return;
        }
        const auto ttl =
            std::chrono::duration_cast<std::chrono::milliseconds>(settings.heartbeat * 3);
        command({"SET", HeartbeatKey(instance), "1", "PX", std::to_string(ttl.count())});
    }

    void finish(std::uint64_t pid, bool ok) {
        auto it = pending.find(pid);
        if (it == pending.end()) {
            return;
        }
        auto fn = std::move(it->second.done);
        if (!it->second.textKey.empty() && healthy) {
            command({"DEL", it->second.textKey});
        }
        pending.erase(it);
        show();
        fn(ok);
    }

    void settle(std::uint64_t pid) {
        auto it = pending.find(pid);
        if (it != pending.end() && it->second.expected >= 0 &&
            static_cast<std::int64_t>(it->second.reported.size()) >= it->second.expected) {
            finish(pid, true);
        }
    }

    // Gives up on the nodes a wait of one heart beat or more still lacks a report from, when
    // their heart beats have expired: a node that listens on the channel's topic counts itself
    // in the channel's listener hash before it subscribes.
    void sweep() {
        const auto now = std::chrono::steady_clock::now();
        for (auto& [pid, p] : pending) {
            if (p.expected < 0 || p.checking || now - p.sent < settings.heartbeat) {
                continue;
            }
            p.checking = true;
            commands.Command({"HKEYS", ListenersKey(p.id)}, [this, pid = pid](Reply r) {
                auto it = pending.find(pid);
                if (it == pending.end()) {
                    return;
                }
                Args mget{"MGET"};
                std::vector<std::string> silent;
                for (const Reply& e : r.elements) {
                    if (!it->second.reported.contains(e.str)) {
                        silent.push_back(e.str);
                        mget.push_back(HeartbeatKey(e.str));
                    }
                }
                if (!r.Ok() || silent.empty()) {
                    it->second.checking = false;
                    return;
                }
                commands.Command(mget, [this, pid](Reply alive) {
                    auto at = pending.find(pid);
                    if (at == pending.end()) {
                        return;
                    }
                    at->second.checking = false;
                    if (!alive.Ok()) {
                        return;
                    }
                    std::int64_t dead = 0;
                    for (const Reply& a : alive.elements) {
                        dead += a.Nil() ? 1 : 0;
                    }
                    if (static_cast<std::int64_t>(at->second.reported.size()) + dead >=
                        at->second.expected) {
                        finish(pid, true);
                    }
                });
            });
        }
    }

    // Reads channel `id`'s record; `then` gets Done with the record, NotFound when there is
    // none (or none this build can read), Failed when Redis did not answer.
    void readThen(const std::string& id,
                  std::function<void(Delivery, const models::ChannelView&)> then) {
        if (!healthy) {
            then(Delivery::Failed, {});
            return;
        }
        commands.Command({"GET", ChannelKey(id)}, [then = std::move(then)](Reply r) {
            if (!r.Ok()) {
                then(Delivery::Failed, {});
                return;
            }
            auto view = r.kind == Reply::Kind::String ? DecodeRecord(r.str) : std::nullopt;
            if (!view) {
                then(Delivery::NotFound, {});
                return;
            }
            then(Delivery::Done, *view);
        });
    }

    void deliver(const std::string& id, Kind kind, const models::Text& text,
                 std::function<void(bool)> done) {
        if (!healthy) {
            done(false);
            return;
        }
        const std::uint64_t pid = ++nextId;
        const std::string pidText = std::to_string(pid);
        Pending& p = pending[pid];
        show();
        p.id = id;
        p.done = std::move(done);
        p.sent = std::chrono::steady_clock::now();
        ChannelMessage message = Close{pidText, reportTopic};
        if (kind == Kind::Publish) {
            message = Publish{pidText, reportTopic, text};
        }
        if (kind == Kind::Publish && text && text->size() > byReference) {
            // Stored first on the same link, so every node that hears the message finds it.
            p.textKey = TextKey(id, Sha256Hex(instance + "/" + pidText));
            const auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(textExpiry);
            commands.Command({"SET", p.textKey, *text, "PX", std::to_string(ttl.count())},
                             [this, pid](Reply r) {
                                 auto it = pending.find(pid);
                                 if (it != pending.end() && !r.Ok()) {
                                     it->second.stored = false;
                                 }
                             });
            message = ByReference{pidText, reportTopic, p.textKey};
        }
        commands.Command({"PUBLISH", ChannelTopic(id), Encode(message)}, [this, pid](Reply r) {
            auto it = pending.find(pid);
            if (it == pending.end()) {
                return;
            }
            if (r.kind != Reply::Kind::Integer || !it->second.stored) {
                finish(pid, false);
                return;
            }
            it->second.expected = r.integer;
            settle(pid);
        });
    }

    void report(const std::string& topic, std::string_view pid) {
        command({"PUBLISH", topic, Encode(Report{std::string(pid), instance})});
    }

    void onPush(const Reply& r) {
        if (r.kind != Reply::Kind::Array || r.elements.size() < 3) {
            return;
        }
        const std::string& kind = r.elements[0].str;
        const std::string& topic = r.elements[1].str;
        if (kind == "message") {
            onMessage(topic, r.elements[2].str);
        } else if (kind == "subscribe") {
            onSubscribed(topic);
        } else if (kind == "unsubscribe") {
            onUnsubscribed(topic);
        }
    }

    void onMessage(const std::string& topic, const std::string& payload) {
        if (topic == reportTopic) {
            auto heard = DecodeReportMessage(payload);
            if (const Beat* back = heard ? std::get_if<Beat>(&*heard) : nullptr) {
                if (back->seq == beatSeq && beatHeard < back->seq) {
                    beatHeard = back->seq;
                    renewHeartbeat();
                }
            } else if (const Report* r = heard ? std::get_if<Report>(&*heard) : nullptr) {
                const auto pid = static_cast<std::uint64_t>(ToInt(r->id));
                auto it = pending.find(pid);
                if (it != pending.end()) {
                    it->second.reported.emplace(r->instance);
                    settle(pid);
                }
            }
            return;
        }
        const std::string id(TopicChannelId(topic));
        if (id.empty()) {
            return;
        }
        auto heard = DecodeChannelMessage(payload);
        if (!heard) {
            return;
        }
        auto it = entries.find(id);
        Entry* e = it == entries.end() ? nullptr : &it->second;
        if (Edit* edit = std::get_if<Edit>(&*heard)) {
            if (e != nullptr) {
                models::RegistryWrite hold;
                e->ch->SubscriberMessageHookUrl = std::move(edit->record.SubscriberMessageHookUrl);
                e->ch->Tag = std::move(edit->record.Tag);
            }
            return;
        }
        // While a text sent by reference is read, the channel's later messages wait behind it.
        if (e != nullptr && e->fetching) {
            e->backlog.push_back(std::move(*heard));
            return;
        }
        handle(id, std::move(*heard));
    }

    // Runs `done` on the node's thread once the fan-out of `subscribers` has handed `text` out.
    void handOut(models::Subscribers& subscribers, models::Text text, std::function<void()> done) {
        hooks.handOut(subscribers, std::move(text), ctx.get_executor(), std::move(done));
    }

    // A publish or close heard on channel `id`'s topic; reported once handed to this node's
    // subscribers, whether or not it holds any.
    void handle(const std::string& id, ChannelMessage m) {
        auto it = entries.find(id);
        Entry* e = it == entries.end() ? nullptr : &it->second;
        auto reportTo = [this](std::string reply, std::string pid) {
            return [this, reply = std::move(reply), pid = std::move(pid)] { report(reply, pid); };
        };
        if (Close* close = std::get_if<Close>(&m)) {
            auto done = reportTo(std::move(close->reply), std::move(close->id));
            if (e == nullptr) {
                done();
                return;
            }
            e->closed = true;
            net::co_spawn(ctx, hooks.close(e->ch), [done](std::exception_ptr) { done(); });
            return;
        }
        auto subscribers = e != nullptr ? models::CurrentSubscribers(*e->ch) : nullptr;
        if (Publish* publish = std::get_if<Publish>(&m)) {
            auto done = reportTo(std::move(publish->reply), std::move(publish->id));
            if (!subscribers || !publish->text) {
                done();
                return;
            }
            handOut(*subscribers, std::move(publish->text), std::move(done));
            return;
        }
        ByReference& stored = std::get<ByReference>(m);
        auto done = reportTo(std::move(stored.reply), std::move(stored.id));
        if (!subscribers) {
            done();
            return;
        }
        e->fetching = true;
        commands.Command({"GET", stored.key}, [this, id, done](Reply r) {
            auto at = entries.find(id);
            if (at == entries.end()) {
                done();
                return;
            }
            Entry& fetched = at->second;
            auto subs = models::CurrentSubscribers(*fetched.ch);
            if (r.kind == Reply::Kind::String && subs) {
                handOut(*subs, std::make_shared<const std::string>(std::move(r.str)), done);
            } else {
                done();
            }
            fetched.fetching = false;
            while (!fetched.fetching && !fetched.backlog.empty()) {
                ChannelMessage next = std::move(fetched.backlog.front());
                fetched.backlog.pop_front();
                handle(id, std::move(next));
            }
            if (!fetched.fetching) {
                unsubscribeIfIdle(id, fetched);
            }
        });
    }

    Held held(const std::string& id, Entry& e);

    void subscribe(const std::string& id, Entry& e) {
        e.state = Entry::State::Subscribing;
        // Counted in the hash before it listens, so a sender that misses its report can look
        // its heart beat up.
        commands.Command({"HINCRBY", ListenersKey(id), instance, "0"}, [this, id](Reply r) {
            if (r.Ok()) {
                subscriptions.Subscribe(ChannelTopic(id));
                return;
            }
            auto it = entries.find(id);
            if (it != entries.end()) {
                it->second.state = Entry::State::Unsubscribed;
                failWaiting(it->second);
            }
        });
    }

    void unsubscribeIfIdle(const std::string& id, Entry& e) {
        if (e.holders == 0 && e.state == Entry::State::Subscribed && !e.checking && !e.fetching) {
            e.state = Entry::State::Unsubscribing;
            subscriptions.Unsubscribe(ChannelTopic(id));
        }
    }

    void onSubscribed(const std::string& topic) {
        if (topic == reportTopic) {
            if (auto fn = std::move(reportSubscribed)) {
                fn(true);
            }
            return;
        }
        const std::string id(TopicChannelId(topic));
        auto it = entries.find(id);
        if (it == entries.end()) {
            return;
        }
        it->second.state = Entry::State::Subscribed;
        it->second.checking = true;
        // Read again now that the node listens: a close deletes the record before it is sent,
        // and an edit stores the record before it is announced, so what is read here is what
        // the topic's messages change from.
        commands.Command({"GET", ChannelKey(id)}, [this, id](Reply r) {
            auto at = entries.find(id);
            if (at == entries.end()) {
                return;
            }
            Entry& e = at->second;
            e.checking = false;
            auto waiting = std::move(e.waiting);
            e.waiting.clear();
            std::optional<models::ChannelView> view;
            if (r.kind == Reply::Kind::String) {
                view = DecodeRecord(r.str);
            }
            if (view) {
                models::RegistryWrite hold;
                e.ch->SubscriberMessageHookUrl = std::move(view->SubscriberMessageHookUrl);
                e.ch->Tag = std::move(view->Tag);
            }
            if (e.recount && r.Ok()) {
                e.recount = false;
                if (!view && !e.closed) {
                    // Closed while the link was lost: its subscribers here missed the close.
                    e.closed = true;
                    net::co_spawn(ctx, hooks.close(e.ch), net::detached);
                } else {
                    // Subscribed again: this node's count is what it holds now.
                    command({"HSET", ListenersKey(id), instance, std::to_string(e.counted)});
                }
            }
            for (auto& fn : waiting) {
                if (view && !e.closed) {
                    fn(held(id, e));
                    continue;
                }
                --e.holders;
                Held none;
                none.failed = !r.Ok();
                fn(std::move(none));
            }
            unsubscribeIfIdle(id, e);
        });
    }

    void onUnsubscribed(const std::string& topic) {
        const std::string id(TopicChannelId(topic));
        auto it = entries.find(id);
        if (it == entries.end()) {
            return;
        }
        it->second.state = Entry::State::Unsubscribed;
        if (it->second.holders > 0) {
            subscribe(id, it->second);
            return;
        }
        entries.erase(it);
        show();
        // The node's field goes with its last subscriber; a later subscription writes it anew.
        command({"HDEL", ListenersKey(id), instance});
    }

    void hold(const std::string& id, const std::string& record, std::function<void(Held)> done) {
        if (!healthy) {
            Held failed;
            failed.failed = true;
            done(std::move(failed));
            return;
        }
        auto view = DecodeRecord(record);
        auto it = entries.find(id);
        if (!view || (it != entries.end() && it->second.closed)) {
            done(Held{});
            return;
        }
        Entry& e = entries[id];
        show();
        if (!e.ch) {
            e.ch = std::make_shared<Channel>();
            e.ch->PublisherToken = view->PublisherToken;
            e.ch->SubscriberToken = view->SubscriberToken;
            e.ch->SubscriberMessageHookUrl = view->SubscriberMessageHookUrl;
            e.ch->Tag = view->Tag;
        }
        ++e.holders;
        if (e.state == Entry::State::Subscribed && !e.checking) {
            done(held(id, e));
            return;
        }
        e.waiting.push_back(std::move(done));
        if (e.state == Entry::State::Unsubscribed) {
            subscribe(id, e);
        }
    }

    void release(const std::string& id, bool counted) {
        if (counted) {
            command({"HINCRBY", ListenersKey(id), instance, "-1"});
        }
        auto it = entries.find(id);
        if (it == entries.end()) {
            return;
        }
        it->second.counted -= counted ? 1 : 0;
        --it->second.holders;
        unsubscribeIfIdle(id, it->second);
    }
};

Node* node = nullptr;

// One subscription's place on a channel; letting it go gives the place back on the node's
// thread.
struct Place {
    Place(std::shared_ptr<Channel> c, std::string i) : ch(std::move(c)), id(std::move(i)) {}
    ~Place() {
        net::post(node->ctx, [i = std::move(id), c = counted.load()] { node->release(i, c); });
    }
    std::shared_ptr<Channel> ch;
    std::string id;
    std::atomic<bool> counted{false};
};

Held Node::held(const std::string& id, Entry& e) {
    auto place = std::make_shared<Place>(e.ch, id);
    Held h;
    h.ch = std::shared_ptr<Channel>(place, place->ch.get());
    h.counted = [place = std::weak_ptr<Place>(place), id] {
        if (auto p = place.lock()) {
            p->counted.store(true);
            net::post(node->ctx, [id] {
                if (auto it = node->entries.find(id); it != node->entries.end()) {
                    ++it->second.counted;
                }
                node->command({"HINCRBY", ListenersKey(id), node->instance, "1"});
            });
        }
    };
    return h;
}

std::string resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    char text[NI_MAXHOST];
    const int rc = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                               NI_NUMERICHOST);
    freeaddrinfo(found);
    return rc == 0 ? std::string(text) : std::string();
}

net::awaitable<std::string> connect(Link& link, std::string ip, int port) {
    auto start = [&link, ip, port](auto done) {
        link.Connect(ip, port, done, [from = node->epoch] { node->lost(from); });
    };
    std::string err = co_await RunOn<std::string>(node->ctx, std::move(start));
    co_return err;
}

net::awaitable<std::string> login(Link& link, bool select) {
    const NodeSettings& s = node->settings;
    if (!s.password.empty()) {
        Args command{"AUTH", s.password};
        Reply auth = co_await Ask(node->ctx, link, std::move(command));
        if (!auth.Ok()) {
            co_return "Redis refused AUTH: " + auth.str;
        }
    }
    if (select) {
        Args command{"SELECT", std::to_string(s.database)};
        Reply chosen = co_await Ask(node->ctx, link, std::move(command));
        if (!chosen.Ok()) {
            co_return "Redis refused SELECT " + std::to_string(s.database) + ": " + chosen.str;
        }
    }
    co_return std::string();
}

// Makes both links, logs them in and subscribes the report topic; the node is healthy after.
net::awaitable<std::string> attach() {
    const NodeSettings& s = node->settings;
    ++node->epoch;
    node->dropLinks("replaced");
    node->attaching = true;
    node->attachStarted = std::chrono::steady_clock::now();
    // Runs on the node's own thread: a name lookup that blocks holds up no event loop.
    const std::string ip = resolve(s.host);
    if (ip.empty()) {
        co_return "Cannot resolve the Redis host " + s.host;
    }
    std::string err = co_await connect(node->commands, ip, s.port);
    if (err.empty()) {
        err = co_await connect(node->subscriptions, ip, s.port);
    }
    if (!err.empty()) {
        co_return "Cannot connect to Redis at " + ip + ":" + std::to_string(s.port) + ": " + err;
    }
    err = co_await login(node->commands, true);
    if (err.empty()) {
        err = co_await login(node->subscriptions, false);
    }
    if (!err.empty()) {
        co_return err;
    }
    node->subscriptions.SetPushHandler([](const Reply& r) { node->onPush(r); });
    auto start = [](auto done) {
        node->reportSubscribed = done;
        node->subscriptions.Subscribe(node->reportTopic);
    };
    const bool listening = co_await RunOn<bool>(node->ctx, std::move(start));
    if (!listening) {
        co_return std::string("Redis did not confirm the subscription");
    }
    if (!node->commands.Up() || !node->subscriptions.Up()) {
        co_return std::string("Lost the link to Redis while starting");
    }
    node->attaching = false;
    node->healthy = true;
    node->show();
    node->backoff = std::chrono::milliseconds(100);
    node->beatHeard = node->beatSeq;
    // Counts left from before a lost link stay out of the sums until the node listens on the
    // channel's topic again (each is rewritten then).
    for (const auto& [id, e] : node->entries) {
        node->command({"HSET", ListenersKey(id), node->instance, "0"});
    }
    node->renewHeartbeat();
    node->heartbeat();
    // The topics of the channels it holds subscribers for are taken up again, before any new
    // subscription can come: the record is read anew on each (the cached hook URL is flushed)
    // and the count rewritten.
    for (auto& [id, e] : node->entries) {
        e.recount = true;
        if (e.state == Entry::State::Unsubscribed) {
            node->subscribe(id, e);
        }
    }
    co_return std::string();
}

void Node::reattach() {
    net::co_spawn(ctx, attach(), [this](std::exception_ptr e, std::string err) {
        attaching = false;
        if (e || !err.empty()) {
            dropLinks("attempt failed");
            scheduleAttach();
            return;
        }
        Log.Infof(nodeName, "Node %s is back on Redis", instance);
    });
}

}  // namespace

std::string StartNode(const NodeSettings& settings, NodeHooks hooks) {
    node = new Node(settings, std::move(hooks));  // lives as long as the process
    auto ready = std::make_shared<std::promise<std::string>>();
    auto answer = ready->get_future();
    net::co_spawn(node->ctx, attach(), [ready](std::exception_ptr e, std::string err) {
        node->attaching = false;
        ready->set_value(e ? std::string("Redis start-up failed") : std::move(err));
    });
    net::post(node->ctx, [] { node->watchdog(); });
    std::thread([] {
        auto work = net::make_work_guard(node->ctx);
        node->ctx.run();
    }).detach();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return "Redis did not answer within 10 seconds";
    }
    std::string err = answer.get();
    if (err.empty()) {
        Log.Infof(nodeName, "Node %s shares state through Redis at %s:%d", node->instance,
                  settings.host, settings.port);
    }
    return err;
}

bool Enabled() {
    return node != nullptr;
}

void BindToCpu(std::size_t i) {
    net::post(node->ctx, [i] { rendezvous::BindThisThreadToCpu(i); });
}

NodeStatus Status() {
    NodeStatus st;
    if (node == nullptr) {
        return st;
    }
    st.linked = node->linkedShown.load(std::memory_order_relaxed);
    st.waiting = node->waitingShown.load(std::memory_order_relaxed);
    st.held = node->heldShown.load(std::memory_order_relaxed);
    const std::int64_t channels = node->channelsShown.load(std::memory_order_relaxed);
    if (channels >= 0) {
        st.channels = channels;
    }
    return st;
}

bool Leave(std::chrono::steady_clock::time_point deadline) {
    if (node == nullptr) {
        return true;
    }
    auto gone = std::make_shared<std::promise<bool>>();
    auto answer = gone->get_future();
    net::post(node->ctx, [gone] {
        node->leaving = true;
        node->beat.cancel();
        if (!node->healthy) {
            gone->set_value(false);
            return;
        }
        // After every count this node has lowered, on the same link: once the heart beat is
        // gone the other nodes count this one's listeners as none and stop waiting for it.
        node->commands.Command({"DEL", HeartbeatKey(node->instance)},
                               [gone](Reply r) { gone->set_value(r.Ok()); });
    });
    return answer.wait_until(deadline) == std::future_status::ready && answer.get();
}

net::awaitable<Reply> AskArgs(Args args) {
    auto start = [a = std::move(args)](auto done) {
        if (!node->healthy) {
            done(Reply{});
            return;
        }
        node->commands.Command(a, std::move(done));
    };
    Reply r = co_await RunOn<Reply>(node->ctx, std::move(start));
    co_return r;
}

net::awaitable<std::vector<Reply>> AskMany(std::vector<Args> batch) {
    auto start = [b = std::move(batch)](auto done) {
        if (!node->healthy || b.empty()) {
            done(std::vector<Reply>(b.size()));
            return;
        }
        // All sent at once: Redis answers the lot in one round trip, in order.
        struct Gather {
            std::vector<Reply> replies;
            std::size_t left;
            decltype(done) fn;
        };
        auto g = std::make_shared<Gather>(Gather{std::vector<Reply>(b.size()), b.size(), done});
        for (std::size_t i = 0; i < b.size(); ++i) {
            node->commands.Command(b[i], [g, i](Reply r) {
                g->replies[i] = std::move(r);
                if (--g->left == 0) {
                    g->fn(std::move(g->replies));
                }
            });
        }
    };
    std::vector<Reply> replies = co_await RunOn<std::vector<Reply>>(node->ctx, std::move(start));
    co_return replies;
}

net::awaitable<std::optional<std::vector<std::int64_t>>> ListenersOf(std::vector<std::string> ids) {
    std::vector<Args> batch;
    batch.reserve(ids.size());
    for (const std::string& id : ids) {
        batch.push_back({"HGETALL", ListenersKey(id)});
    }
    std::vector<Reply> all = co_await AskMany(std::move(batch));
    // Each node's heart beat is asked once, however many channels it counts listeners of.
    Args mget{"MGET"};
    std::unordered_map<std::string, std::size_t> beatIndex;
    std::vector<std::vector<std::pair<std::size_t, std::int64_t>>> counts(all.size());
    for (std::size_t c = 0; c < all.size(); ++c) {
        if (all[c].kind != Reply::Kind::Array) {
            co_return std::nullopt;
        }
        const auto& fields = all[c].elements;
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            auto [at, added] = beatIndex.try_emplace(fields[i].str, mget.size() - 1);
            if (added) {
                mget.push_back(HeartbeatKey(fields[i].str));
            }
            counts[c].emplace_back(at->second, ToInt(fields[i + 1].str));
        }
    }
    std::vector<std::int64_t> sums(all.size(), 0);
    if (beatIndex.empty()) {
        co_return sums;
    }
    const std::size_t beats = beatIndex.size();
    Reply alive = co_await AskArgs(std::move(mget));
    if (alive.kind != Reply::Kind::Array || alive.elements.size() != beats) {
        co_return std::nullopt;
    }
    for (std::size_t c = 0; c < counts.size(); ++c) {
        for (const auto& [beat, n] : counts[c]) {
            sums[c] += alive.elements[beat].Nil() ? 0 : n;
        }
    }
    co_return sums;
}

net::awaitable<std::optional<std::int64_t>> Listeners(std::string id) {
    std::vector<std::string> one{std::move(id)};
    auto sums = co_await ListenersOf(std::move(one));
    if (!sums) {
        co_return std::nullopt;
    }
    co_return sums->front();
}

net::awaitable<Delivery> PublishTo(std::string id, models::Text text) {
    auto start = [i = std::move(id), t = std::move(text)](auto done) {
        node->readThen(i, [i, t, done](Delivery found, const models::ChannelView&) {
            if (found != Delivery::Done) {
                done(found);
                return;
            }
            node->deliver(i, Kind::Publish, t,
                          [done](bool ok) { done(ok ? Delivery::Done : Delivery::Failed); });
        });
    };
    Delivery d = co_await RunOn<Delivery>(node->ctx, std::move(start));
    co_return d;
}

net::awaitable<Delivery> CloseChannel(std::string id) {
    auto start = [i = std::move(id)](auto done) {
        node->readThen(i, [i, done](Delivery found, const models::ChannelView& view) {
            if (found != Delivery::Done || !node->healthy) {
                done(found != Delivery::Done ? found : Delivery::Failed);
                return;
            }
            Args forget{"DEL", ChannelKey(i), SubscriberKey(view.SubscriberToken)};
            node->commands.Command(forget, [i, done](Reply removed) {
                if (!removed.Ok()) {
                    done(Delivery::Failed);
                    return;
                }
                node->deliver(i, Kind::Close, nullptr,
                              [done](bool ok) { done(ok ? Delivery::Done : Delivery::Failed); });
            });
        });
    };
    Delivery d = co_await RunOn<Delivery>(node->ctx, std::move(start));
    co_return d;
}

net::awaitable<bool> AnnounceEdit(std::string id, models::ChannelView record) {
    Args command{"PUBLISH", ChannelTopic(id), Encode(Edit{std::move(record)})};
    Reply r = co_await AskArgs(std::move(command));
    co_return r.kind == Reply::Kind::Integer;
}

net::awaitable<Held> Hold(std::string id, std::string record) {
    auto start = [i = std::move(id), r = std::move(record)](auto done) {
        node->hold(i, r, std::move(done));
    };
    Held h = co_await RunOn<Held>(node->ctx, std::move(start));
    co_return h;
}

}  // namespace cluster
