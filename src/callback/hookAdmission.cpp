#include "callback/hookAdmission.h"

#include <algorithm>

namespace callback {

HookAdmission::HookAdmission(const HookOptions& options, Starter& starter)
    : options_(options), starter_(starter) {}

HookAdmission::Taken HookAdmission::Take(HookJob job, HookClock::time_point now) {
    if (!job.body) {
        job.body = std::make_shared<const std::string>();
    }
    job.deadline = now + options_.totalTimeout;
    job.cost = job.body->size() + job.text.size() + PostOverheadBytes;
    const std::size_t budget = options_.maxBytesInFlight;
    std::lock_guard lock(mutex_);
    // Beyond the budget a text is taken only while waiting bytes not yet promised to another
    // could make room for it: memory stays within the budget once the hook thread has made the
    // room.
    if (job.cost > budget - std::min<std::uint64_t>(bytesInFlight_.load(), budget)) {
        const std::uint64_t promised = promisedBytes_.load();
        if (job.cost > budget || promised + job.cost > waitingBytes_.load()) {
            dropped_.fetch_add(1);
            return Taken::Refused;
        }
        promisedBytes_.fetch_add(job.cost);
        job.needsRoom = true;
    }
    inFlight_.fetch_add(1);
    bytesInFlight_.fetch_add(job.cost);
    started_.fetch_add(1);
    pending_.push_back(std::move(job));
    const bool wake = !wakeSent_;
    wakeSent_ = true;
    return wake ? Taken::Wake : Taken::Queued;
}

HookStats HookAdmission::Stats() const {
    return HookStats{started_.load(),       inFlight_.load(),      bytesInFlight_.load(),
                     waitingCount_.load(),  finished_.load(),      failed_.load(),
                     rejected_.load(),      dropped_.load(),       ownWritten_.load(),
                     answered2xx_.load(),   answeredOther_.load(), failedUndropped_.load(),
                     droppedWaited_.load(), waitingInOrder_.load()};
}

bool HookAdmission::WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return inFlight_.load() == 0; });
}

void HookAdmission::Stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
}

bool HookAdmission::TakeHandedOver(std::vector<HookJob>& out) {
    std::lock_guard lock(mutex_);
    if (stop_) {
        return false;
    }
    out.swap(pending_);
    wakeSent_ = false;
    return true;
}

void HookAdmission::Arrive(HookJob job, HookClock::time_point now) {
    if (job.order != 0) {
        if (job.needsRoom) {
            // Room is made before the post may wait behind its key, so what is in flight
            // never stays beyond the budget while it waits.
            job.needsRoom = false;
            promisedBytes_.fetch_sub(job.cost);
            const HookHost* own = nullptr;
            if (job.url) {
                if (auto it = hosts_.find(job.url->host); it != hosts_.end()) {
                    own = &it->second;
                }
            }
            if (!makeRoom(own)) {
                Drop(std::move(job));
                return;
            }
        }
        const std::uint64_t key = job.order;
        const HookClock::time_point deadline = job.deadline;
        const std::size_t cost = job.cost;
        std::optional<HookJob> through = order_.Arrive(key, std::move(job), deadline);
        if (!through) {
            waitingInOrder_.fetch_add(1);
            setOrderedBytes(orderedBytes_ + cost);
            return;
        }
        job = std::move(*through);
    }
    admit(std::move(job), now);
}

// One that ends at once lets the next of its key go in the same round.
void HookAdmission::AdmitReleased(HookClock::time_point now) {
    std::vector<HookJob> next;
    while (!released_.empty()) {
        next.swap(released_);
        for (HookJob& job : next) {
            admit(std::move(job), now);
        }
        next.clear();
    }
}

// A post on the wire at once while its host may start one and no post waits before it; else it
// waits, unless its host's waiting bound is reached. One taken beyond the budget first makes
// room for itself.
void HookAdmission::admit(HookJob job, HookClock::time_point now) {
    if (!job.url) {
        if (job.needsRoom) {
            promisedBytes_.fetch_sub(job.cost);
        }
        Drop(std::move(job));
        return;
    }
    auto [it, added] = hosts_.try_emplace(job.url->host);
    HookHost& host = it->second;
    if (added) {
        host.key = job.url->host;
    }
    if (job.needsRoom) {
        promisedBytes_.fetch_sub(job.cost);
        if (!makeRoom(&host)) {
            Drop(std::move(job));
            ForgetIfIdle(host);
            return;
        }
    }
    if (host.waiting.empty() && CanStart(host, job)) {
        starter_.Start(std::move(job), host, now);
        ForgetIfIdle(host);
        return;
    }
    if (job.cost > options_.maxWaitingBytesPerHost - host.waitingBytes) {
        Drop(std::move(job));
        ForgetIfIdle(host);
        return;
    }
    enqueue(host, std::move(job));
}

// Drops the oldest waiting posts of the host with the most waiting bytes until what is in
// flight fits the budget again; false when that host is own (the new post's), or nothing waits.
// The posts waiting behind an earlier post of their order key count as one more such host
// (their own host may be a dead hook that holds the post before them): its oldest post goes
// when it holds more than any host.
bool HookAdmission::makeRoom(const HookHost* own) {
    while (bytesInFlight_.load() > options_.maxBytesInFlight) {
        const std::size_t heaviestBytes =
            byWaitingBytes_.empty() ? 0 : byWaitingBytes_.rbegin()->first;
        if (orderedBytes_ > 0 && orderedBytes_ >= heaviestBytes) {
            std::optional<HookJob> oldest = order_.TakeOldest();
            HookJob job = leaveOrder(std::move(*oldest));
            job.order = 0;  // never under way: its key's post under way is another one
            Drop(std::move(job));
            continue;
        }
        if (byWaitingBytes_.empty() || byWaitingBytes_.rbegin()->second == own) {
            return false;
        }
        HookHost& heaviest = *byWaitingBytes_.rbegin()->second;
        Drop(dequeue(heaviest));
        ForgetIfIdle(heaviest);
    }
    return true;
}

void HookAdmission::setOrderedBytes(std::size_t bytes) {
    if (bytes >= orderedBytes_) {
        waitingBytes_.fetch_add(bytes - orderedBytes_);
    } else {
        waitingBytes_.fetch_sub(orderedBytes_ - bytes);
    }
    orderedBytes_ = bytes;
}

// A post that waited behind its order key and now leaves that wait, to go on or to end.
HookJob HookAdmission::leaveOrder(HookJob job) {
    waitingInOrder_.fetch_sub(1);
    setOrderedBytes(orderedBytes_ - job.cost);
    return job;
}

bool HookAdmission::CanStart(const HookHost& host, const HookJob& job) const {
    if (host.active >= options_.connectionsPerHost) {
        return false;
    }
    if (job.url->own && !host.idle.empty()) {
        return true;
    }
    return host.attempts < host.attemptAllowance;
}

void HookAdmission::enqueue(HookHost& host, HookJob job) {
    setWaitingBytes(host, host.waitingBytes + job.cost);
    expiryOrder_.emplace_back(job.deadline, &host);
    ++host.expiryEntries;
    host.waiting.push_back(std::move(job));
    waitingCount_.fetch_add(1);
}

HookJob HookAdmission::dequeue(HookHost& host) {
    HookJob job = std::move(host.waiting.front());
    host.waiting.pop_front();
    setWaitingBytes(host, host.waitingBytes - job.cost);
    waitingCount_.fetch_sub(1);
    return job;
}

void HookAdmission::setWaitingBytes(HookHost& host, std::size_t bytes) {
    if (host.waitingBytes > 0) {
        byWaitingBytes_.erase({host.waitingBytes, &host});
    }
    if (bytes > 0) {
        byWaitingBytes_.emplace(bytes, &host);
    }
    if (bytes >= host.waitingBytes) {
        waitingBytes_.fetch_add(bytes - host.waitingBytes);
    } else {
        waitingBytes_.fetch_sub(host.waitingBytes - bytes);
    }
    host.waitingBytes = bytes;
}

void HookAdmission::AttemptEnded(HookHost& host, bool succeeded) {
    --host.attempts;
    host.attemptAllowance = succeeded ? std::min(host.attemptAllowance + 1, ConnectAttemptsPerHost)
                                      : std::max<std::size_t>(host.attemptAllowance / 2, 1);
}

void HookAdmission::StartWaiting(HookHost& host, HookClock::time_point now) {
    while (!host.waiting.empty() && CanStart(host, host.waiting.front())) {
        starter_.Start(dequeue(host), host, now);
    }
}

// Posts whose whole time ran out while they waited for a connection, then those that waited
// for an earlier post of their key, end as waited out.
void HookAdmission::Expire(HookClock::time_point now) {
    while (!expiryOrder_.empty() && expiryOrder_.front().first <= now) {
        HookHost& host = *expiryOrder_.front().second;
        expiryOrder_.pop_front();
        --host.expiryEntries;
        while (!host.waiting.empty() && host.waiting.front().deadline <= now) {
            Drop(dequeue(host), true);
        }
        ForgetIfIdle(host);
    }
    std::vector<HookJob> expired;
    order_.Expire(now, expired);
    for (HookJob& job : expired) {
        job = leaveOrder(std::move(job));
        job.order = 0;  // never under way: its key's post under way is another one
        Drop(std::move(job), true);
    }
}

std::optional<HookClock::time_point> HookAdmission::NextDeadline() const {
    std::optional<HookClock::time_point> next;
    if (!expiryOrder_.empty()) {
        next = expiryOrder_.front().first;
    }
    if (const auto ordered = order_.NextDeadline(); ordered && (!next || *ordered < *next)) {
        next = *ordered;
    }
    return next;
}

void HookAdmission::ForgetIfIdle(HookHost& host) {
    if (host.active == 0 && host.waiting.empty() && host.expiryEntries == 0 && host.idle.empty()) {
        hosts_.erase(host.key);
    }
}

void HookAdmission::Finish(HookJob job, bool answered, long status) {
    end(std::move(job), !answered, status, false);
}

void HookAdmission::Drop(HookJob job, bool waited) {
    dropped_.fetch_add(1);
    if (waited) {
        droppedWaited_.fetch_add(1);
    }
    end(std::move(job), true, 0, true);
}

// Frees one post, lets the next of its key go and counts it.
void HookAdmission::end(HookJob job, bool failed, long status, bool dropped) {
    if (job.order != 0) {
        if (std::optional<HookJob> next = order_.Done(job.order)) {
            released_.push_back(leaveOrder(std::move(*next)));
        }
    }
    const std::size_t bytes = job.cost;
    job = HookJob{};
    if (failed) {
        if (!dropped) {
            failedUndropped_.fetch_add(1);
        }
        failed_.fetch_add(1);
    } else if (status >= 200 && status < 300) {
        answered2xx_.fetch_add(1);
    } else {
        answeredOther_.fetch_add(1);
    }
    finished_.fetch_add(1);
    // Only Take raises the counts, under the mutex; lowering them needs it only to wake
    // WaitIdle, whose check runs under it.
    bytesInFlight_.fetch_sub(bytes);
    if (inFlight_.fetch_sub(1) == 1) {
        std::lock_guard lock(mutex_);
        idle_.notify_all();
    }
}

void HookAdmission::AbandonAll() {
    for (auto& [key, host] : hosts_) {
        for (HookJob& job : host.waiting) {
            Finish(std::move(job), false);
        }
    }
    hosts_.clear();
    byWaitingBytes_.clear();
    expiryOrder_.clear();
    for (HookJob& job : pending_) {
        Finish(std::move(job), false);
    }
    pending_.clear();
    // What Finish let go above, and the posts still waiting for their turn.
    std::vector<HookJob> ordered = std::move(released_);
    order_.Clear(ordered);
    for (HookJob& job : ordered) {
        job.order = 0;
        Finish(std::move(job), false);
    }
}

}  // namespace callback
