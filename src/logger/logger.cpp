/*
 * Turns each log call into one finished line and sends it to a file descriptor. Logger::write
 * numbers the record, reads the clock and builds the whole line, as coloured text or as a JSON
 * object. It takes the mutex only for the output, so slow formatting in one thread does not hold
 * up another. Lines never mix, but two threads may write their records in a different order from
 * their numbers. InitLogger sets threshold and layout before it logs its own first lines.
 */
#include "logger/logger.h"

#include <cerrno>
#include <charconv>
#include <ctime>

#include <poll.h>
#include <unistd.h>

#include "json/writer.h"

namespace logger {

// constinit makes the compiler refuse any run-time construction, so the logger is already usable
// from initialisers of other static objects, whatever their order.
constinit Logger Log;

namespace {

struct LevelInfo {
    std::string_view name;
    std::string_view colour;
};

// Indexed by the numeric value of Level, so the rows must stay in the order of that enum. The text
// layout shows the first four letters of a name, the JSON layout the full name.
constexpr std::array<LevelInfo, 6> levelInfos{{
    {"CRITICAL", "\x1b[35m"},
    {"ERROR", "\x1b[31m"},
    {"WARNING", "\x1b[33m"},
    {"NOTICE", "\x1b[32m"},
    {"INFO", ""},
    {"DEBUG", "\x1b[36m"},
}};

constexpr std::string_view resetSequence = "\x1b[0m";
constexpr std::string_view arrow = " \xe2\x96\xb6 ";

const LevelInfo& infoOf(Level level) {
    return levelInfos[static_cast<std::size_t>(level)];
}

template <class T>
void appendNumber(std::string& out, T value, int base = 10) {
    // Enough for any 64-bit value in base 10, which takes at most 20 characters with its sign. The
    // result code is not checked, so a much smaller base needs a larger buffer: base 2 can take 64
    // digits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value, base);
    out.append(buf, res.ptr);
}

// Length of the valid UTF-8 sequence that starts text, which begins with a byte >= 0x80; 0 when
// none does.
std::size_t utf8Sequence(std::string_view text) {
    auto c = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
    // The leads C0 and C1 could only start overlong forms, and those from F5 up lie beyond
    // Unicode; like stray continuation bytes they end in the last branch.
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) {
            low = 0xa0;  // no overlong form
        } else if (c == 0xed) {
            high = 0x9f;  // no surrogate
        }
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) {
            low = 0x90;  // no overlong form
        } else if (c == 0xf4) {
            high = 0x8f;  // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid; this test must precede the read
    // of text[1].
    if (text.size() < length) {
        return 0;
    }
    auto second = static_cast<unsigned char>(text[1]);
    if (second < low || second > high) {
        return 0;
    }
    // Only the second byte has special bounds; later ones just need the form 10xxxxxx. E2 82 AC
    // gives 3, while E0 80 80 fails at its second byte.
    for (std::size_t i = 2; i < length; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            return 0;
        }
    }
    return length;
}

void appendArg(std::string& out, const detail::Arg& a) {
    switch (a.kind) {
        case detail::Arg::Kind::Text:
            out.append(a.text);
            break;
        case detail::Arg::Kind::Escaped:
            AppendEscaped(out, a.text);
            break;
        case detail::Arg::Kind::Owned:
            out.append(a.owned);
            break;
        case detail::Arg::Kind::Signed:
            appendNumber(out, a.signedValue);
            break;
        case detail::Arg::Kind::Unsigned:
            appendNumber(out, a.unsignedValue);
            break;
    }
}

// Expects 0 to 99; anything else yields characters that are not digits.
void appendTwoDigits(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// A moment in local time, to the millisecond (cut, not rounded).
struct LocalTime {
    std::tm tm{};
    int milli = 0;
};

LocalTime localTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds towards the past even before the epoch, which keeps milli within 0 to 999: one
    // millisecond before 1970 becomes second -1 and milli 999.
    auto ms = floor<milliseconds>(t.time_since_epoch());
    auto secs = floor<seconds>(ms);
    std::time_t tt = static_cast<std::time_t>(secs.count());
    LocalTime local;
    localtime_r(&tt, &local.tm);
    local.milli = static_cast<int>((ms - secs).count());
    return local;
}

// HH:MM:SS.mmm
void appendClock(std::string& out, const LocalTime& local) {
    appendTwoDigits(out, local.tm.tm_hour);
    out.push_back(':');
    appendTwoDigits(out, local.tm.tm_min);
    out.push_back(':');
    appendTwoDigits(out, local.tm.tm_sec);
    out.push_back('.');
    out.push_back(static_cast<char>('0' + local.milli / 100));
    appendTwoDigits(out, local.milli % 100);
}

// HH:MM:SS.mmm in local time; the milliseconds are cut, not rounded.
void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
    appendClock(out, localTime(t));
}

void appendDigits(std::string& out, int v, int width) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    for (auto len = res.ptr - buf; len < width; ++len) {
        out.push_back('0');
    }
    out.append(buf, res.ptr);
}

// Lower-case hexadecimal, at least three digits.
void appendRecordNumber(std::string& out, std::uint64_t n) {
    // Exactly fits the 16 hex digits of the largest 64-bit number. Record 10 is written as 00a,
    // record 4660 as 1234.
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, n, 16);
    for (auto len = res.ptr - buf; len < 3; ++len) {
        out.push_back('0');
    }
    out.append(buf, res.ptr);
}

// The character after a percent sign is skipped, not interpreted: the argument's own kind decides
// how it is printed. "%d%% of %s" with 5 and x gives "5% of x". Arguments left over are ignored,
// and a percent sign that ends the format is printed as it is.
void appendFormatted(std::string& out, std::string_view fmt, const detail::Arg* args,
                     std::size_t count) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%' || i + 1 == fmt.size()) {
            out.push_back(c);
            continue;
        }
        char verb = fmt[++i];
        if (verb == '%') {
            out.push_back('%');
        } else if (next < count) {
            appendArg(out, args[next++]);
        } else {
            // Formats are checked at compile time; this keeps a bad one visible, not fatal.
            out.push_back('%');
            out.push_back(verb);
        }
    }
}

// One write(2) for the whole line, repeated only to finish a partial write or after EINTR.
// A failure drops the rest of the line; the caller goes on.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The descriptor is non-blocking and full, so wait without a time limit until it takes
            // data again. Logger::write holds its mutex meanwhile, so other threads wait too when
            // they come to write.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        return;
    }
}

// A null fmt means a call without a format: the arguments are joined by single spaces. An empty
// format is different and prints nothing.
void appendMessage(std::string& out, const std::string_view* fmt, const detail::Arg* args,
                   std::size_t count) {
    if (fmt != nullptr) {
        appendFormatted(out, *fmt, args, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out.push_back(' ');
        }
        appendArg(out, args[i]);
    }
}

std::string textLine(std::uint64_t number, std::chrono::system_clock::time_point now,
                     const LevelInfo& info, std::string_view op, const std::string_view* fmt,
                     const detail::Arg* args, std::size_t count) {
    std::string line;
    line.reserve(64 + op.size());
    line.append(info.colour);
    appendTime(line, now);
    line.push_back(' ');
    line.append(op);
    line.append(arrow);
    line.append(info.name.substr(0, 4));
    line.push_back(' ');
    appendRecordNumber(line, number);
    line.append(resetSequence);
    line.push_back(' ');
    appendMessage(line, fmt, args, count);
    // The line already holds the reset sequence and a space, so back() is valid even for an empty
    // message. A message with its own line feed gets no second one.
    if (line.back() != '\n') {
        line.push_back('\n');
    }
    return line;
}

}  // namespace

// Control bytes, DEL and invalid UTF-8 become a percent sign and two hex digits, so a line feed
// between a and b gives a%0Ab. A percent sign already in the text is copied unchanged, so the
// result cannot be decoded without ambiguity.
void AppendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the longest run that needs no escaping in one go.
        std::size_t start = i;
        while (i < text.size()) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c < 0x7f) {
                ++i;
                continue;
            }
            // Zero also stands for ASCII control bytes and DEL. A nonzero result guarantees that
            // text[i + 1] exists for the test below.
            std::size_t n = c >= 0x80 ? utf8Sequence(text.substr(i)) : 0;
            // U+0080..U+009F (C2 80..C2 9F) are the C1 controls, which some terminals act on
            // as they do on ESC; their lead byte is escaped here, the lone second byte next.
            if (n == 0 || (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)) {
                break;
            }
            i += n;
        }
        out.append(text.data() + start, i - start);
        if (i < text.size()) {
            // Only one byte is escaped before scanning resumes, so valid text right after a bad
            // byte is kept.
            auto c = static_cast<unsigned char>(text[i++]);
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
}

std::string EscapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

std::string_view LevelName(Level level) {
    return infoOf(level).name;
}

// A number missing from backendLevels selects Critical instead of failing.
Level ThresholdFor(std::int64_t logLevel) {
    for (const auto& entry : backendLevels) {
        if (entry.logLevel == logLevel) {
            return entry.threshold;
        }
    }
    return Level::Critical;
}

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point time) {
    const LocalTime local = localTime(time);
    const std::tm& tm = local.tm;
    appendDigits(out, tm.tm_year + 1900, 4);
    out.push_back('-');
    appendTwoDigits(out, tm.tm_mon + 1);
    out.push_back('-');
    appendTwoDigits(out, tm.tm_mday);
    out.push_back('T');
    appendClock(out, local);
    long offset = tm.tm_gmtoff / 60;  // minutes east of UTC
    out.push_back(offset < 0 ? '-' : '+');
    // The sign is already written, and the digits need a non-negative value: an offset of -12600
    // seconds is -210 minutes and ends as -03:30.
    offset = offset < 0 ? -offset : offset;
    appendTwoDigits(out, static_cast<int>(offset / 60));
    out.push_back(':');
    appendTwoDigits(out, static_cast<int>(offset % 60));
}

namespace {

// A line feed that ends the message ends the line in the text layout; here the object is
// followed by a line feed of its own, so the message goes without it.
std::string jsonLine(std::uint64_t number, std::chrono::system_clock::time_point now,
                     const LevelInfo& info, std::string_view op, std::string_view message) {
    if (message.ends_with('\n')) {
        message.remove_suffix(1);
    }
    std::string time;
    AppendRfc3339(time, now);
    json::Writer w(96 + op.size() + message.size());
    w.BeginObject();
    w.Key("log");
    w.String("process");
    w.Key("time");
    w.String(time);
    w.Key("level");
    w.String(info.name);
    w.Key("record");
    // Decimal here but hexadecimal in the text layout: record 255 appears there as 0ff.
    w.Int(static_cast<std::int64_t>(number));
    w.Key("function");
    w.String(op);
    w.Key("message");
    w.String(message);
    w.EndObject();
    std::string line = std::move(w).Take();
    line.push_back('\n');
    return line;
}

}  // namespace

void Logger::write(Level level, std::string_view op, const std::string_view* fmt,
                   const detail::Arg* args, std::size_t count) {
    // fetch_add returns the old value, hence the added one. Relaxed order is enough because the
    // number only has to be unique.
    std::uint64_t number = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
    auto now = clock_();

    const LevelInfo& info = infoOf(level);
    std::string line;
    if (layout_ == Layout::Json) {
        std::string message;
        appendMessage(message, fmt, args, count);
        line = jsonLine(number, now, info, op, message);
    } else {
        line = textLine(number, now, info, op, fmt, args, count);
    }

    // Held over the whole of writeAll, so a line finished in several partial writes is not split
    // by another thread's.
    std::lock_guard lock(writeMutex_);
    writeAll(fd_, line.data(), line.size());
}

// _exit skips atexit handlers, static destructors and stdio flushing. Log lines are not lost by
// this, since write hands them to the kernel before it returns.
void Logger::exitNow() {
    ::_exit(1);
}

void InitLogger(std::int64_t logLevel, Layout layout) {
    // localtime_r need not read TZ itself; take the zone once before the first line.
    ::tzset();
    Log.SetThreshold(ThresholdFor(logLevel));
    Log.SetLayout(layout);
    Log.Debugf("InitLogger", "Debug level is: %s", Log.Threshold());
    Log.Debug("InitLogger", "Logger started");
}

}  // namespace logger
