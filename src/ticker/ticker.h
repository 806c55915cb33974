#pragma once

// The process-wide ping period and the deadline of the push worker's control frames.

#include <chrono>
#include <cstdint>
#include <string>

namespace ticker {

// Stores the ping period, in whole seconds, that GetPingDeadline adds (pingInterval, 10 until
// set). Called once during start-up with the pingInterval setting, before any worker runs; read
// without a lock afterwards.
void SetPingInterval(std::int64_t intervalSec);

// A point in time on both clocks: steady for real deadlines and timers, wall for the log text.
// Arithmetic saturates at the clocks' limits instead of overflowing.
struct Deadline {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
};

Deadline operator+(const Deadline& d, std::chrono::nanoseconds offset);

// The steady clock reading taken when the process started; the origin of the "m=" reading.
std::chrono::steady_clock::time_point ProcessStart();

// The ping period: how often a subscriber connection pings. The one source of it.
std::chrono::seconds PingPeriod();

// Now plus pingInterval seconds, reading pingInterval at each call.
Deadline GetPingDeadline();

// "2019-04-20 10:11:12.5 +0200 CEST m=+62.000123456": local date and time (fraction without
// trailing zeros, none when zero), zone offset and abbreviation, then the steady reading as
// seconds since process start.
std::string FormatDeadline(const Deadline& d);

// The deadline's text form for the logger's "%s".
inline std::string LogText(const Deadline& d) {
    return FormatDeadline(d);
}

}  // namespace ticker
