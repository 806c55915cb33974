/*
 * Turns one answered request into a log record, either as a padded text line with optional colours
 * or as a JSON object, and gives debug messages the same JSON frame. Both access forms take the
 * latency text from FormatLatency, and both JSON forms open and close their object through one
 * pair of helpers that pass the writer along. The functions only build strings; writing them out
 * is left to the caller. The only state kept between calls is the formatted second in endTime,
 * held per thread, so no lock is needed.
 */
#include "http/accessLog.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "http/output.h"
#include "json/writer.h"
#include "logger/logger.h"

namespace http {
namespace {

// value / 10^digits with up to `digits` decimals, trailing zeros dropped.
std::string decimal(std::uint64_t value, int digits) {
    std::uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) {
        scale *= 10;
    }
    // The remainder is below 10^digits, so frac is never longer than digits and the padding count
    // cannot wrap, provided digits is at least 1. With value 1000123000 and digits 9 the parts are
    // "1" and "123000", padded to "000123000", which gives "1.000123".
    std::string out = std::to_string(value / scale);
    std::string frac = std::to_string(value % scale);
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') {
        frac.pop_back();
    }
    if (!frac.empty()) {
        out += '.';
        out += frac;
    }
    return out;
}

std::string_view statusColour(int status) {
    if (status >= 200 && status < 300) {
        return "\x1b[97;42m";
    }
    if (status >= 300 && status < 400) {
        return "\x1b[90;47m";
    }
    if (status >= 400 && status < 500) {
        return "\x1b[90;43m";
    }
    // Everything outside 200 to 499 ends here, 1xx included.
    return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
    struct Pair {
        std::string_view method, colour;
    };
    static constexpr Pair colours[] = {
        {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[90;43m"},
        {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
        {"OPTIONS", "\x1b[90;47m"},
    };
    for (const Pair& p : colours) {
        if (p.method == method) {
            return p.colour;
        }
    }
    // The comparison is exact, so "get" or an unlisted method gets the reset code and stays
    // uncoloured.
    return "\x1b[0m";
}

// The end time as the line shows it, formatted once a second on each thread.
const std::string& endTime(std::chrono::system_clock::time_point when) {
    // The returned reference is to this thread's text and changes with the next call for another
    // second, so the caller must copy it at once.
    thread_local std::time_t formattedAt = -1;
    thread_local std::string text;
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    if (t != formattedAt) {
        text = FormatLocalTime(when, "%Y/%m/%d - %H:%M:%S");
        // Set only after the text is ready: if formatting throws, the next call tries again.
        formattedAt = t;
    }
    return text;
}

// The result is a view into text and lives no longer than the characters behind it; text made of
// blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string FormatLatency(std::chrono::nanoseconds latency) {
    using namespace std::chrono;
    std::string sign;
    std::uint64_t ns = 0;
    if (latency.count() < 0) {
        sign = "-";
        // The smallest count has no positive counterpart in the signed type, so one is added
        // before negating and again after the conversion: -5 becomes 4, then 5.
        ns = static_cast<std::uint64_t>(-(latency.count() + 1)) + 1;
    } else {
        ns = static_cast<std::uint64_t>(latency.count());
    }
    constexpr std::uint64_t us = 1000, ms = 1000 * us, sec = 1000 * ms, min = 60 * sec;
    // Cut before the unit is chosen, so the seconds come out without decimals: 75.4 s becomes 75 s
    // and prints as "1m15s".
    if (ns > min) {
        ns -= ns % sec;
    }
    if (ns == 0) {
        return "0s";
    }
    if (ns < us) {
        return sign + std::to_string(ns) + "ns";
    }
    if (ns < ms) {
        return sign + decimal(ns, 3) + "µs";
    }
    if (ns < sec) {
        return sign + decimal(ns, 6) + "ms";
    }
    std::string out = sign;
    if (ns >= 60 * min) {
        out += std::to_string(ns / (60 * min)) + "h";
    }
    // True whenever hours were written, so a zero minute is still shown: 3605 s gives "1h", then
    // 60 % 60 = "0m", then "5s".
    if (ns >= min) {
        out += std::to_string(ns / min % 60) + "m";
    }
    return out + decimal(ns % min, 9) + "s";
}

// Colour codes are appended outside AppendPadded, so their bytes do not count towards a column's
// width. The path goes in as given, so it must already be escaped, as Context::LogPath returns it.
std::string FormatAccessLine(const AccessLogEntry& entry, bool colour) {
    std::string_view reset = colour ? "\x1b[0m" : "";
    std::string line;
    line.reserve(128 + entry.path.size());
    line += AccessLogTag;
    line += endTime(entry.end);
    line += " |";
    line += colour ? statusColour(entry.status) : "";
    line += ' ';
    AppendPadded(line, std::to_string(entry.status), 3, true);
    line += ' ';
    line += reset;
    line += "| ";
    AppendPadded(line, FormatLatency(entry.latency), 13, true);
    line += " | ";
    AppendPadded(line, entry.clientIp, 15, true);
    line += " |";
    line += colour ? methodColour(entry.method) : "";
    line += ' ';
    AppendPadded(line, entry.method, 7, false);
    line += ' ';
    line += reset;
    line += ' ';
    line += entry.path;
    line += '\n';
    for (std::size_t i = 0; i < entry.errors.size(); ++i) {
        char number[32];
        std::snprintf(number, sizeof number, "Error #%02zu: ", i + 1);
        line += number;
        line += entry.errors[i];
        line += '\n';
    }
    return line;
}

namespace {

// A JSON object opened with its "log" and "time" members.
json::Writer beginJsonLine(std::string_view log, std::chrono::system_clock::time_point time,
                           std::size_t reserve) {
    std::string when;
    logger::AppendRfc3339(when, time);
    json::Writer w(reserve);
    w.BeginObject();
    w.Key("log");
    w.String(log);
    w.Key("time");
    w.String(when);
    return w;
}

// Counterpart of beginJsonLine, which returns with the object still open. The writer is used up
// here.
std::string endJsonLine(json::Writer&& w) {
    w.EndObject();
    std::string line = std::move(w).Take();
    line += '\n';
    return line;
}

}  // namespace

std::string FormatAccessJson(const AccessLogEntry& entry) {
    json::Writer w = beginJsonLine("access", entry.end, 192 + entry.path.size());
    w.Key("status");
    w.Int(entry.status);
    w.Key("latency");
    w.String(FormatLatency(entry.latency));
    // The exact count goes beside the text because FormatLatency drops fractions of a second above
    // a minute.
    w.Key("latency_ns");
    w.Int(entry.latency.count());
    w.Key("client_ip");
    w.String(entry.clientIp);
    w.Key("method");
    w.String(entry.method);
    w.Key("path");
    w.String(entry.path);
    w.Key("errors");
    w.BeginArray();
    for (const std::string& error : entry.errors) {
        w.String(error);
    }
    w.EndArray();
    return endJsonLine(std::move(w));
}

std::string FormatDebugJson(std::chrono::system_clock::time_point time, std::string_view message) {
    json::Writer w = beginJsonLine("debug", time, 64 + message.size());
    w.Key("message");
    w.String(message);
    return endJsonLine(std::move(w));
}

std::string ClientIp(std::string_view forwardedFor, std::string_view realIp,
                     std::string_view remoteIp) {
    std::string_view ip = trim(forwardedFor.substr(0, forwardedFor.find(',')));
    if (ip.empty()) {
        ip = trim(realIp);
    }
    if (ip.empty()) {
        ip = remoteIp;
    }
    // Nothing checks that the chosen header text is an address, so it is escaped before it can
    // reach a log line.
    return logger::EscapeText(ip);
}

}  // namespace http
