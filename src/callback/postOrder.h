#pragma once

// Posts that share an order key go one at a time, in the order they came.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace callback {

// Contract: of the items of one key, at most one is under way at a time; the first to arrive
// goes at once, each later one waits until the one before it is Done, and they leave in the
// order they arrived. Items of different keys never wait for each other. A waiting item whose
// deadline passes leaves through Expire instead, never before its deadline. The items of one key
// arrive with deadlines that do not decrease (every post has the same time limit from when it
// was taken). Not thread-safe: the hook thread alone uses it.
template <class T>
class PostOrder {
public:
    using Clock = std::chrono::steady_clock;

    // Hands ITEM back to go now when nothing of KEY is under way (it then is); else keeps it.
    std::optional<T> Arrive(std::uint64_t key, T item, Clock::time_point deadline) {
        auto [it, added] = lines_.try_emplace(key);
        if (added) {
            return item;
        }
        Line& line = it->second;
        if (line.empty()) {
            fronts_.emplace(deadline, key);
        }
        line.emplace_back(deadline, std::move(item));
        ++waiting_;
        return std::nullopt;
    }

    // The item of KEY under way has ended: the next of KEY, which is then under way, if any.
    std::optional<T> Done(std::uint64_t key) {
        auto it = lines_.find(key);
        if (it == lines_.end()) {
            return std::nullopt;
        }
        if (it->second.empty()) {
            lines_.erase(it);
            return std::nullopt;
        }
        return popFront(key, it->second);
    }

    // Moves the waiting items whose deadline is at or before NOW to OUT; the items under way
    // stay under way.
    void Expire(Clock::time_point now, std::vector<T>& out) {
        while (!fronts_.empty() && fronts_.begin()->first <= now) {
            const std::uint64_t key = fronts_.begin()->second;
            fronts_.erase(fronts_.begin());
            Line& line = lines_.find(key)->second;
            while (!line.empty() && line.front().first <= now) {
                out.push_back(std::move(line.front().second));
                line.pop_front();
                --waiting_;
            }
            if (!line.empty()) {
                fronts_.emplace(line.front().first, key);
            }
        }
    }

    // Takes the waiting item with the earliest deadline out of its key's line; the item of
    // that key under way stays under way.
    std::optional<T> TakeOldest() {
        if (fronts_.empty()) {
            return std::nullopt;
        }
        const std::uint64_t key = fronts_.begin()->second;
        return popFront(key, lines_.find(key)->second);
    }

    // The earliest deadline of a waiting item.
    std::optional<Clock::time_point> NextDeadline() const {
        if (fronts_.empty()) {
            return std::nullopt;
        }
        return fronts_.begin()->first;
    }

    std::size_t Waiting() const { return waiting_; }

    // Moves every waiting item to OUT and forgets every key.
    void Clear(std::vector<T>& out) {
        for (auto& [key, line] : lines_) {
            for (auto& [deadline, item] : line) {
                out.push_back(std::move(item));
            }
        }
        lines_.clear();
        fronts_.clear();
        waiting_ = 0;
    }

private:
    // The waiting items of one key; the key is in lines_ while one of its items is under way.
    using Line = std::deque<std::pair<Clock::time_point, T>>;
    std::unordered_map<std::uint64_t, Line> lines_;
    // The deadline of each line's first waiting item, the earliest first.
    std::set<std::pair<Clock::time_point, std::uint64_t>> fronts_;
    std::size_t waiting_ = 0;

    // Takes the first waiting item of KEY's LINE, which must have one.
    T popFront(std::uint64_t key, Line& line) {
        fronts_.erase({line.front().first, key});
        T item = std::move(line.front().second);
        line.pop_front();
        --waiting_;
        if (!line.empty()) {
            fronts_.emplace(line.front().first, key);
        }
        return item;
    }
};

}  // namespace callback
