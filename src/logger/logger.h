#pragma once

// The process logger. One synchronous Logger, `Log`, shared by every worker: a record below the
// threshold costs one comparison; a record that passes is numbered, time-stamped, formatted on the
// calling thread and written as one line with one write(2) under the writer's lock. A line has
// the coloured text layout or, with the JSON layout, is one JSON object.
//
// Text forms of arguments (for "%s" and for the arguments-only form):
//   - std::string, std::string_view, const char*, char: the text unchanged;
//   - integers: decimal;
//   - anything with a `message()` member (error codes) or a `what()` member (exceptions);
//   - any type with a free function `LogText(const T&)` found by argument-dependent lookup that
//     returns something convertible to std::string_view (a type's own text form);
//   - Escaped: a text that came from a client, written through EscapeText.
// Formats are checked at compile time: "%s" takes any argument with a text form, "%d" takes an
// integer, "%%" writes one "%", and the number of placeholders must match the arguments.

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace logger {

enum class Level : int { Critical = 0, Error, Warning, Notice, Info, Debug };

// "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG".
std::string_view LevelName(Level level);
// The level's name, so a level can be an argument of "%s".
inline std::string_view LogText(Level level) {
    return LevelName(level);
}

// The logLevel setting and the threshold it selects; any other value selects Critical.
struct BackendLevel {
    std::int64_t logLevel;
    Level threshold;
};
inline constexpr std::array<BackendLevel, 3> backendLevels{
    {{1, Level::Info}, {2, Level::Critical}, {3, Level::Debug}}};
Level ThresholdFor(std::int64_t logLevel);

// How a record becomes a line: the coloured text layout, or one JSON object with the keys "log"
// ("process"), "time", "level", "record", "function" and "message".
enum class Layout { Text, Json };

// TIME in local time after RFC 3339, with milliseconds (cut, not rounded) and the zone's offset:
// 2024-01-15T14:03:07.250+01:00.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point time);

// Writes each byte below 0x20, the byte 0x7F, both bytes of each C1 control (U+0080..U+009F,
// C2 80..C2 9F) and each byte that is not part of valid UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) as "%" and two upper-case hexadecimal digits; every other
// byte, "%" included, stays as it is. A value from a client goes through this before it reaches a
// log line, so one record stays one line and no escape sequence reaches a terminal.
std::string EscapeText(std::string_view text);
void AppendEscaped(std::string& out, std::string_view text);

// A log argument that came from a client (a published or received text, a Host value, a search
// pattern...): escaped with EscapeText, and only once the record has passed the level check.
struct Escaped {
    std::string_view text;
};

namespace detail {

// One argument, reduced to what the line builder needs. Built only after the level check.
struct Arg {
    enum class Kind { Text, Escaped, Signed, Unsigned, Owned };
    Kind kind = Kind::Text;
    std::string_view text;
    std::int64_t signedValue = 0;
    std::uint64_t unsignedValue = 0;
    std::string owned;
};

template <class T>
concept Character = std::same_as<T, char>;
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !Character<T>;
template <class T>
concept Textual = std::convertible_to<const T&, std::string_view>;
template <class T>
concept HasLogText = requires(const T& v) {
    { LogText(v) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasMessage = requires(const T& v) {
    { v.message() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasWhat = requires(const T& v) {
    { v.what() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept Loggable = std::same_as<T, Escaped> || Textual<T> || Character<T> || Integer<T> ||
    HasLogText<T> || HasMessage<T> || HasWhat<T>;

template <class T>
Arg MakeArg(const T& v) {
    Arg a;
    if constexpr (std::same_as<T, Escaped>) {
        a.kind = Arg::Kind::Escaped;
        a.text = v.text;
    } else if constexpr (Textual<T>) {
        a.text = std::string_view(v);
    } else if constexpr (Character<T>) {
        a.kind = Arg::Kind::Owned;
        a.owned.assign(1, v);
    } else if constexpr (Integer<T> && std::is_signed_v<T>) {
        a.kind = Arg::Kind::Signed;
        a.signedValue = v;
    } else if constexpr (Integer<T>) {
        a.kind = Arg::Kind::Unsigned;
        a.unsignedValue = v;
    } else if constexpr (HasLogText<T>) {
        a.kind = Arg::Kind::Owned;
        a.owned = std::string(std::string_view(LogText(v)));
    } else if constexpr (HasMessage<T>) {
        a.kind = Arg::Kind::Owned;
        a.owned = v.message();
    } else {
        a.kind = Arg::Kind::Owned;
        a.owned = std::string(std::string_view(v.what()));
    }
    return a;
}

// Calling this in a constant expression stops compilation: the format does not fit its arguments.
void FormatDoesNotMatchArguments();

template <class... A>
consteval void CheckFormat(std::string_view fmt) {
    constexpr std::array<bool, sizeof...(A)> isInteger{Integer<std::remove_cvref_t<A>>...};
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            continue;
        }
        if (i + 1 == fmt.size()) {
            FormatDoesNotMatchArguments();
        }
        char verb = fmt[++i];
        if (verb == '%') {
            continue;
        }
        if (next == sizeof...(A) || (verb != 's' && verb != 'd') ||
            (verb == 'd' && !isInteger[next])) {
            FormatDoesNotMatchArguments();
        }
        ++next;
    }
    if (next != sizeof...(A)) {
        FormatDoesNotMatchArguments();
    }
}

template <class... A>
struct FormatString {
    template <class S>
    requires std::convertible_to<const S&, std::string_view>
    consteval FormatString(const S& s)  // NOLINT: implicit on purpose, like std::format_string
        : text(s) {
        CheckFormat<A...>(text);
    }
    std::string_view text;
};

}  // namespace detail

// A format whose placeholders fit the argument types A.
template <class... A>
using Format = detail::FormatString<std::type_identity_t<A>...>;

class Logger {
public:
    using Clock = std::chrono::system_clock::time_point (*)();

    // Threshold reads are plain: it is written at start-up before any other thread logs.
    bool Enabled(Level level) const { return static_cast<int>(level) <= threshold_; }
    void SetThreshold(Level level) { threshold_ = static_cast<int>(level); }
    Level Threshold() const { return static_cast<Level>(threshold_); }
    // Written at start-up like the threshold.
    void SetLayout(Layout layout) { layout_ = layout; }

    template <detail::Loggable... A>
    void Critical(std::string_view op, const A&... args) {
        joined(Level::Critical, op, args...);
    }
    template <detail::Loggable... A>
    void Criticalf(std::string_view op, Format<A...> fmt, const A&... args) {
        formatted(Level::Critical, op, fmt.text, args...);
    }
    template <detail::Loggable... A>
    void Error(std::string_view op, const A&... args) {
        joined(Level::Error, op, args...);
    }
    template <detail::Loggable... A>
    void Errorf(std::string_view op, Format<A...> fmt, const A&... args) {
        formatted(Level::Error, op, fmt.text, args...);
    }
    template <detail::Loggable... A>
    void Warning(std::string_view op, const A&... args) {
        joined(Level::Warning, op, args...);
    }
    template <detail::Loggable... A>
    void Warningf(std::string_view op, Format<A...> fmt, const A&... args) {
        formatted(Level::Warning, op, fmt.text, args...);
    }
    template <detail::Loggable... A>
    void Notice(std::string_view op, const A&... args) {
        joined(Level::Notice, op, args...);
    }
    template <detail::Loggable... A>
    void Noticef(std::string_view op, Format<A...> fmt, const A&... args) {
        formatted(Level::Notice, op, fmt.text, args...);
    }
    template <detail::Loggable... A>
    void Info(std::string_view op, const A&... args) {
        joined(Level::Info, op, args...);
    }
    template <detail::Loggable... A>
    void Infof(std::string_view op, Format<A...> fmt, const A&... args) {
        formatted(Level::Info, op, fmt.text, args...);
    }
    template <detail::Loggable... A>
    void Debug(std::string_view op, const A&... args) {
        joined(Level::Debug, op, args...);
    }
    template <detail::Loggable... A>
    void Debugf(std::string_view op, Format<A...> fmt, const A&... args) {
        formatted(Level::Debug, op, fmt.text, args...);
    }

    // Writes a CRITICAL record and ends the process at once with status 1; nothing is cleaned up.
    template <detail::Loggable... A>
    [[noreturn]] void Fatal(std::string_view op, const A&... args) {
        joined(Level::Critical, op, args...);
        exitNow();
    }

    // Test hooks: where lines go, where the time comes from, and the record counter.
    // Set them before other threads log.
    void SetOutput(int fd) { fd_ = fd; }
    void SetClock(Clock clock) { clock_ = clock; }
    void ResetCounter() { counter_.store(0, std::memory_order_relaxed); }

private:
    template <class... A>
    void joined(Level level, std::string_view op, const A&... args) {
        if (Enabled(level)) {
            const std::array<detail::Arg, sizeof...(A)> argv{detail::MakeArg(args)...};
            write(level, op, nullptr, argv.data(), argv.size());
        }
    }
    template <class... A>
    void formatted(Level level, std::string_view op, std::string_view fmt, const A&... args) {
        if (Enabled(level)) {
            const std::array<detail::Arg, sizeof...(A)> argv{detail::MakeArg(args)...};
            write(level, op, &fmt, argv.data(), argv.size());
        }
    }

    // Builds and writes one line; fmt null means the arguments-only form.
    void write(Level level, std::string_view op, const std::string_view* fmt,
               const detail::Arg* args, std::size_t count);
    [[noreturn]] static void exitNow();

    // Before InitLogger only CRITICAL records pass, so a fatal record is never lost.
    int threshold_ = static_cast<int>(Level::Critical);
    Layout layout_ = Layout::Text;
    int fd_ = 1;
    Clock clock_ = &std::chrono::system_clock::now;
    std::atomic<std::uint64_t> counter_{0};
    std::mutex writeMutex_;
};

// The one process-wide logger.
extern Logger Log;

// Sets the threshold from the logLevel setting and the line layout, then logs the two DEBUG
// start lines.
void InitLogger(std::int64_t logLevel, Layout layout = Layout::Text);

}  // namespace logger
