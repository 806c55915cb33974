/*
 * Keeps the ping period and turns it into deadlines that carry a steady and a wall time side by
 * side. The period is a plain static without a lock, so SetPingInterval must run before other
 * threads read it. Both times are shifted by the same offset with saturating arithmetic, and
 * FormatDeadline prints the wall time in the local zone, followed by the steady distance from the
 * process start.
 */
#include "ticker/ticker.h"

#include <ctime>
#include <limits>

namespace ticker {

namespace {

// Ping period in whole seconds, as SetPingInterval last stored it.
std::int64_t pingInterval = 10;

// The origin of the "m=" reading, taken at static initialisation.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

// t plus offset nanoseconds, clamped to the representable range of the clock.
template <class TimePoint>
TimePoint addSaturating(TimePoint t, std::int64_t offsetNs) {
    using Duration = typename TimePoint::duration;
    // Offsets are raw nanosecond counts; a clock with another tick would be shifted by the wrong
    // amount, so it fails to compile here.
    static_assert(std::is_same_v<typename Duration::period, std::nano>);
    using Limits = std::numeric_limits<typename Duration::rep>;
    auto base = t.time_since_epoch().count();
    typename Duration::rep sum;
    if (__builtin_add_overflow(base, offsetNs, &sum)) {
        // A sum can overflow only in the direction of the offset, so the offset's sign picks the
        // limit.
        sum = offsetNs > 0 ? Limits::max() : Limits::min();
    }
    return TimePoint(Duration(sum));
}

// Beyond about 9.2 billion seconds (some 292 years) the nanoseconds no longer fit in 64 bits, and
// the result becomes the limit of the same sign.
std::int64_t secondsToNanosSaturating(std::int64_t sec) {
    std::int64_t ns;
    if (__builtin_mul_overflow(sec, std::int64_t{1'000'000'000}, &ns)) {
        return sec > 0 ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
    }
    return ns;
}

// Zeros go in front of the finished digits, so V must not be negative: -5 at width 3 would give
// "0-5". A number longer than WIDTH is kept whole.
void appendPadded(std::string& out, long long v, int width) {
    std::string digits = std::to_string(v);
    if (static_cast<int>(digits.size()) < width) {
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    }
    out.append(digits);
}

}  // namespace

std::chrono::steady_clock::time_point ProcessStart() {
    return processStart;
}

void SetPingInterval(std::int64_t intervalSec) {
    pingInterval = intervalSec;
}

Deadline operator+(const Deadline& d, std::chrono::nanoseconds offset) {
    return {addSaturating(d.steady, offset.count()), addSaturating(d.wall, offset.count())};
}

std::chrono::seconds PingPeriod() {
    return std::chrono::seconds(pingInterval);
}

Deadline GetPingDeadline() {
    Deadline now{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
    return now + std::chrono::nanoseconds(secondsToNanosSaturating(pingInterval));
}

std::string FormatDeadline(const Deadline& d) {
    using namespace std::chrono;
    auto sinceEpoch = duration_cast<nanoseconds>(d.wall.time_since_epoch());
    // floor rounds towards the past, so the fraction is never negative, even before 1970: -0.25 s
    // becomes -1 s plus 750000000 ns.
    auto secs = floor<seconds>(sinceEpoch);
    long long frac = (sinceEpoch - secs).count();
    std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    localtime_r(&tt, &tm);

    std::string out;
    appendPadded(out, tm.tm_year + 1900LL, 4);
    out.push_back('-');
    appendPadded(out, tm.tm_mon + 1, 2);
    out.push_back('-');
    appendPadded(out, tm.tm_mday, 2);
    out.push_back(' ');
    appendPadded(out, tm.tm_hour, 2);
    out.push_back(':');
    appendPadded(out, tm.tm_min, 2);
    out.push_back(':');
    appendPadded(out, tm.tm_sec, 2);
    if (frac != 0) {
        std::string digits;
        appendPadded(digits, frac, 9);
        // Padding to nine digits comes first, so leading zeros survive the trim: 50000000 ns
        // becomes "050000000" and then "05".
        digits.erase(digits.find_last_not_of('0') + 1);
        out.push_back('.');
        out.append(digits);
    }
    long offsetMin = tm.tm_gmtoff / 60;
    out.append(offsetMin < 0 ? " -" : " +");
    // The sign is already written, so the hours and minutes are split from the magnitude: -12600 s
    // is -210 minutes and prints as "-0330".
    offsetMin = offsetMin < 0 ? -offsetMin : offsetMin;
    appendPadded(out, offsetMin / 60, 2);
    appendPadded(out, offsetMin % 60, 2);
    out.push_back(' ');
    out.append(tm.tm_zone != nullptr ? tm.tm_zone : "");

    // Monotonic reading: seconds since process start with nine decimals.
    std::int64_t mono;
    if (__builtin_sub_overflow(d.steady.time_since_epoch().count(),
                               processStart.time_since_epoch().count(), &mono)) {
        // The subtraction overflows only when the two readings lie far apart, so their order tells
        // which limit was passed.
        mono = d.steady < processStart ? std::numeric_limits<std::int64_t>::min()
                                       : std::numeric_limits<std::int64_t>::max();
    }
    out.append(mono < 0 ? " m=-" : " m=+");
    // Negating in unsigned arithmetic also covers the smallest int64, whose magnitude has no
    // signed form.
    std::uint64_t magnitude =
        mono < 0 ? 0 - static_cast<std::uint64_t>(mono) : static_cast<std::uint64_t>(mono);
    out.append(std::to_string(magnitude / std::uint64_t{1'000'000'000}));
    out.push_back('.');
    std::string nanos = std::to_string(magnitude % std::uint64_t{1'000'000'000});
    out.append(9 - nanos.size(), '0');
    out.append(nanos);
    return out;
}

}  // namespace ticker
