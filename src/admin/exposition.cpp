/*
 * Gathers the process's numbers into one Snapshot and prints it as metrics text, in two steps, so
 * that printing reads no live state. TakeSnapshot asks the channel store, the connection workers,
 * the event totals, the hook client and the system in turn, so figures from different sources can
 * be a moment apart. RenderMetrics passes the snapshot through a Writer, which keeps the current
 * family's name between calls: a family must be started before its samples. A signed field at -1
 * has no number to show, and its family is then left out rather than printed as a false 0.
 */
#include "admin/exposition.h"

#include <dirent.h>
#include <sys/resource.h>

#include "callback/hookClient.h"
#include "connection/subscriber.h"
#include "controllers/store.h"

namespace admin {

namespace {

using metrics::Event;

// Entries of /proc/self/fd, less the one the listing itself holds open.
std::int64_t openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    std::int64_t n = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are no descriptors.
        if (entry->d_name[0] != '.') {
            ++n;
        }
    }
    ::closedir(dir);
    // With 0, 1 and 2 open, the listing shows those and the directory's own 3: n is 4 and the
    // result 3.
    return n - 1;
}

// The soft limit, at which opening another descriptor fails; -1 when it cannot be read or there is
// none.
std::int64_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return -1;
    }
    return static_cast<std::int64_t>(limit.rlim_cur);
}

// Appends to one string in call order. Names, help texts and labels go out unescaped, so callers
// must pass them without stray line breaks, quotes or backslashes.
class Writer {
public:
    // Starts a family: its HELP and TYPE lines.
    void Family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = name;
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // One sample of the current family; LABELS is empty or `key="value"`.
    void Sample(std::uint64_t value, std::string_view labels = {}) {
        out_ += name_;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += std::to_string(value);
        out_ += '\n';
    }
    void One(std::string_view name, std::string_view type, std::string_view help,
             std::uint64_t value) {
        Family(name, type, help);
        Sample(value);
    }
    std::string Take() && { return std::move(out_); }

private:
    std::string out_;
    // A view, not a copy: the name given to Family must stay alive until that family's last
    // Sample. The names used here are string literals.
    std::string_view name_;
};

// The counters with one sample each, taken straight from the event totals.
struct EventCounter {
    std::string_view name;
    std::string_view help;
    Event event;
};
// RenderMetrics turns each row into a family of its own with one unlabelled sample. A counter
// split by label does not fit here, since its samples must share one family.
constexpr EventCounter eventCounters[] = {
    {"switchboard_publishes_total", "Texts accepted by the publish route.", Event::Publishes},
    {"switchboard_publish_bytes_total", "Bytes of the texts published.", Event::PublishBytes},
    {"switchboard_deliveries_total", "Texts handed to subscribers' sockets.", Event::Deliveries},
    {"switchboard_delivery_bytes_total",
     "Bytes of the texts handed to subscribers' sockets, without frame headers.",
     Event::DeliveryBytes},
    {"switchboard_close_requests_total", "Channels closed by the close route.",
     Event::CloseRequests},
    {"switchboard_subscriber_closes_total", "Subscriber connections closed.",
     Event::SubscriberCloses},
    {"switchboard_subscriber_texts_total", "Text messages received from subscribers.",
     Event::SubscriberTexts},
    {"switchboard_subscriber_text_bytes_total",
     "Bytes of the text messages received from subscribers.", Event::SubscriberTextBytes},
};

}  // namespace

Snapshot TakeSnapshot() {
    Snapshot s;
    const controllers::StoreCounts store = controllers::Store().Counts();
    s.channels = store.channels;
    const std::int64_t push = connection::CountLiveWorkers().push;
    // The count is signed; cast as it is, -1 would show as 18446744073709551615 subscribers, so
    // anything below zero becomes 0.
    s.subscribers = push > 0 ? static_cast<std::uint64_t>(push) : 0;
    s.events = metrics::Sum();
    const callback::HookStats hooks = callback::HookClient::Instance().Stats();
    s.hook2xx = hooks.answered2xx;
    s.hookOtherStatus = hooks.answeredOther;
    // Each post counts under one outcome: one dropped after it started is dropped, not failed;
    // a URL that is no http or https one never leads to a request and counts as failed.
    s.hookFailed = hooks.failedUndropped + hooks.rejected;
    // The hook client's dropped total includes those that waited out, so they are taken off here:
    // 5 drops, 2 of them waited out, give 3 under bytes and 2 under waited.
    s.hookDropped = hooks.dropped - hooks.droppedWaited;
    s.hookDroppedWaited = hooks.droppedWaited;
    s.hookInFlight = hooks.inFlight;
    // Outside the shared mode these fields keep their defaults, and RenderMetrics prints none of
    // them.
    if (store.shared) {
        s.shared = true;
        s.redisLinked = store.linked;
        s.waitingForNodes = store.waiting;
        s.heldChannels = store.channels;
        s.sharedChannels = store.allChannels.value_or(-1);
    }
    s.openFds = openDescriptors();
    s.maxFds = descriptorLimit();
    return s;
}

std::string RenderMetrics(const Snapshot& s) {
    auto event = [&s](Event e) { return s.events[static_cast<std::size_t>(e)]; };
    Writer w;
    // One family name, two sources: this process's own count, or in the shared mode the count over
    // all nodes. While that one is unknown nothing is printed, as falling back to this node's
    // number would look like a sudden drop in channels.
    if (!s.shared) {
        w.One("switchboard_channels", "gauge", "Channels prepared and not closed.", s.channels);
    } else if (s.sharedChannels >= 0) {
        w.One("switchboard_channels", "gauge",
              "Channels prepared and not closed, on every node (as last read from Redis).",
              static_cast<std::uint64_t>(s.sharedChannels));
    }
    w.One("switchboard_subscribers", "gauge", "Subscriber connections open.", s.subscribers);
    w.One("switchboard_handshakes_accepted_total", "counter",
          "WebSocket handshakes completed on a subscriber token.",
          event(Event::HandshakesAccepted));
    w.Family("switchboard_handshakes_refused_total", "counter",
             "Subscriptions refused before the upgrade, by reason.");
    w.Sample(event(Event::HandshakesRefusedToken), R"(reason="token")");
    w.Sample(event(Event::HandshakesRefusedUpgrade), R"(reason="handshake")");
    for (const EventCounter& c : eventCounters) {
        w.One(c.name, "counter", c.help, event(c.event));
    }
    w.Family("switchboard_hook_posts_total", "counter",
             "Hook POSTs ended, by outcome: a 2xx answer, another status, failed (no complete "
             "answer), or dropped, by reason: bytes (the byte budget or a host's waiting "
             "bytes), waited (its time ran out while it waited for a connection).");
    w.Sample(s.hook2xx, R"(outcome="2xx")");
    w.Sample(s.hookOtherStatus, R"(outcome="other_status")");
    w.Sample(s.hookFailed, R"(outcome="failed")");
    // Both drop samples carry the same outcome, so a sum over it gives all drops, while the reason
    // tells them apart.
    w.Sample(s.hookDropped, R"(outcome="dropped",reason="bytes")");
    w.Sample(s.hookDroppedWaited, R"(outcome="dropped",reason="waited")");
    w.One("switchboard_hook_posts_in_flight", "gauge",
          "Hook POSTs accepted and not ended, waiting or on the wire.", s.hookInFlight);
    w.Family("switchboard_accept_errors_total", "counter",
             "Failed accepts on the main listener, by kind: descriptors (the descriptor limit), "
             "memory, aborted (gone before taken), other.");
    w.Sample(event(Event::AcceptDescriptors), R"(kind="descriptors")");
    w.Sample(event(Event::AcceptMemory), R"(kind="memory")");
    w.Sample(event(Event::AcceptAborted), R"(kind="aborted")");
    w.Sample(event(Event::AcceptOther), R"(kind="other")");
    if (s.shared) {
        w.One("switchboard_redis_link_up", "gauge",
              "1 while both links to Redis are up and answering, else 0.", s.redisLinked ? 1 : 0);
        w.One("switchboard_shared_waiting_for_nodes", "gauge",
              "Publishes and closes sent to the other nodes and waiting for their reports.",
              s.waitingForNodes);
        w.One("switchboard_shared_channels_held", "gauge",
              "Channels this node holds subscribers for.", s.heldChannels);
    }
    // The sign is tested before the cast to unsigned, which would turn -1 into a huge value.
    if (s.openFds >= 0) {
        w.One("process_open_fds", "gauge", "Number of open file descriptors.",
              static_cast<std::uint64_t>(s.openFds));
    }
    if (s.maxFds >= 0) {
        w.One("process_max_fds", "gauge", "Maximum number of open file descriptors.",
              static_cast<std::uint64_t>(s.maxFds));
    }
    return std::move(w).Take();
}

}  // namespace admin
