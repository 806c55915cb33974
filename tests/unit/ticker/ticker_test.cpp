/*
 * Checks deadlines that hold the same moment on a steady and a wall clock: how they print, how
 * they are made from the ping interval, and how addition behaves at the limits of the clocks. The
 * time zone and the ping interval are process-wide state, so each format case sets its zone first
 * and the interval tests end by setting 10 again.
 */
#include "ticker/ticker.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono;
using ticker::Deadline;

// A zone by name when the host has its file, else the same rules as a POSIX TZ string.
void setZone(const char* name, const char* posix) {
    // Only the existence of the zone file matters; the contents of `st` are not read.
    struct stat st {};
    std::string file = std::string("/usr/share/zoneinfo/") + name;
    ::setenv("TZ", ::stat(file.c_str(), &st) == 0 ? name : posix, 1);
    ::tzset();
}

// The sum is made in nanoseconds and then cast, because system_clock may tick more coarsely; the
// cast drops what the clock cannot hold.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns) {
    return system_clock::time_point(duration_cast<system_clock::duration>(
        sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} + minutes{mi} +
        seconds{s} + nanoseconds{ns}));
}

TEST(FormatDeadline, LocalTimeZoneAndMonotonicReading) {
    struct Case {
        std::string_view name;
        const char* zone;
        const char* posix;
        system_clock::time_point wall;
        nanoseconds sinceStart;
        std::string_view expected;
    };
    // First row traced: 08:11:12 UTC plus two hours gives 10:11:12, 500'000'000 ns prints as ".5",
    // and 62'000'123'456 ns prints as 62.000123456. The wall fraction loses its trailing zeros,
    // while the m= part keeps nine digits.
    const Case cases[] = {
        {"summer time", "Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3",
         utc(2019, 4, 20, 8, 11, 12, 500'000'000), nanoseconds{62'000'123'456},
         "2019-04-20 10:11:12.5 +0200 CEST m=+62.000123456"},
        {"winter, next local day, no fraction", "Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3",
         utc(2019, 12, 31, 23, 30, 0, 0), nanoseconds{0},
         "2020-01-01 00:30:00 +0100 CET m=+0.000000000"},
        {"utc, one nanosecond", "UTC", "UTC0", utc(2024, 2, 29, 0, 0, 1, 1), nanoseconds{1},
         "2024-02-29 00:00:01.000000001 +0000 UTC m=+0.000000001"},
        {"trailing zeros removed", "UTC", "UTC0", utc(2024, 1, 2, 3, 4, 5, 123'456'780),
         seconds{3600}, "2024-01-02 03:04:05.12345678 +0000 UTC m=+3600.000000000"},
        {"negative offset", "America/New_York", "EST5EDT,M3.2.0,M11.1.0",
         utc(2024, 1, 2, 3, 4, 5, 0), nanoseconds{12'345},
         "2024-01-01 22:04:05 -0500 EST m=+0.000012345"},
        {"half-hour offset", "Asia/Kolkata", "IST-5:30", utc(2024, 1, 2, 3, 4, 5, 0),
         nanoseconds{0}, "2024-01-02 08:34:05 +0530 IST m=+0.000000000"},
        {"before process start", "UTC", "UTC0", utc(2024, 1, 2, 3, 4, 5, 0),
         -nanoseconds{1'500'000'000}, "2024-01-02 03:04:05 +0000 UTC m=-1.500000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setZone(c.zone, c.posix);
        // Building the steady time from ProcessStart makes the m= value equal sinceStart, however
        // long the test has been running.
        Deadline d{ticker::ProcessStart() + c.sinceStart, c.wall};
        EXPECT_EQ(ticker::FormatDeadline(d), c.expected);
    }
}

TEST(GetPingDeadline, IsNowPlusTheIntervalReadAtEachCall) {
    for (std::int64_t interval : {10, 1, 0}) {
        SCOPED_TRACE(interval);
        ticker::SetPingInterval(interval);
        // The clocks move during the call, so the result is held between readings taken before and
        // after it instead of being compared with one value.
        auto steadyBefore = steady_clock::now();
        auto wallBefore = system_clock::now();
        Deadline d = ticker::GetPingDeadline();
        auto steadyAfter = steady_clock::now();
        auto wallAfter = system_clock::now();
        EXPECT_GE(d.steady, steadyBefore + seconds{interval});
        EXPECT_LE(d.steady, steadyAfter + seconds{interval});
        EXPECT_GE(d.wall, wallBefore + seconds{interval});
        EXPECT_LE(d.wall, wallAfter + seconds{interval});
    }
    ticker::SetPingInterval(10);
}

TEST(Deadline, AddingMovesBothClocksAndSaturates) {
    Deadline d{ticker::ProcessStart(), utc(2024, 1, 2, 3, 4, 5, 0)};
    Deadline later = d + seconds{2};
    EXPECT_EQ(later.steady - d.steady, seconds{2});
    EXPECT_EQ(later.wall - d.wall, seconds{2});

    // This many seconds cannot be expressed in the clocks' finer ticks, so a plain conversion
    // would overflow. The deadline has to stop at max, and two more seconds must not wrap it
    // round.
    ticker::SetPingInterval(std::numeric_limits<std::int64_t>::max());
    Deadline far = ticker::GetPingDeadline() + seconds{2};
    EXPECT_EQ(far.steady, steady_clock::time_point::max());
    EXPECT_EQ(far.wall, system_clock::time_point::max());
    EXPECT_FALSE(ticker::FormatDeadline(far).empty());

    ticker::SetPingInterval(std::numeric_limits<std::int64_t>::min());
    // Here only the direction is pinned: both clocks end up before d, with no exact value
    // expected.
    Deadline past = ticker::GetPingDeadline() + -seconds{2};
    EXPECT_LT(past.steady, d.steady);
    EXPECT_LT(past.wall, d.wall);
    // Starting from the lowest time point, a negative step must leave both clocks where they are.
    Deadline floor =
        Deadline{steady_clock::time_point::min(), system_clock::time_point::min()} + -seconds{2};
    EXPECT_EQ(floor.steady, steady_clock::time_point::min());
    EXPECT_EQ(floor.wall, system_clock::time_point::min());
    EXPECT_NE(ticker::FormatDeadline(past).find(" m=-"), std::string::npos);
    ticker::SetPingInterval(10);
}

}  // namespace
