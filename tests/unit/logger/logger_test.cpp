/*
 * Checks the logger byte for byte by letting it write into a memory file and reading the file
 * back. Log is one object shared by the whole process, so the fixture points it at the file, gives
 * it a fixed clock and resets its counter and threshold before a test, then restores output, clock
 * and layout afterwards. Tests with several rows clear the file and reset the counter before a row
 * logs, which lets the row expect record 1 at the start of an empty file. EscapeText is a plain
 * function and is checked without the fixture. The later tests repeat the checks of time, number
 * and escaping for the JSON layout.
 */
#include "logger/logger.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "readAll.h"

namespace {

using namespace std::chrono;
using logger::Level;
using logger::Log;

// The logger is handed a plain function as its clock, so the time that function returns is kept
// here, where tests can change it. Microseconds are kept so that the cut to milliseconds can be
// seen.
sys_time<microseconds> clockNow;
system_clock::time_point fixedClock() {
    return clockNow;
}

// A UTC time on the fixed day 2024-01-15. The last argument is the whole fraction in microseconds,
// so 250871 is printed as .250.
sys_time<microseconds> at(int h, int m, int s, int us) {
    return sys_days{year{2024} / 1 / 15} + hours{h} + minutes{m} + seconds{s} + microseconds{us};
}

void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

// Every test writes into a memory file with a fixed clock, a fresh counter and DEBUG on.
class LoggerTest : public ::testing::Test {
protected:
    // The descriptor is checked before the logger gets it, so a failed memfd_create stops the test
    // while Log still has its former output.
    void SetUp() override {
        setZone("UTC");
        fd_ = ::memfd_create("log", 0);
        ASSERT_GE(fd_, 0);
        Log.SetOutput(fd_);
        Log.SetClock(&fixedClock);
        Log.ResetCounter();
        Log.SetThreshold(Level::Debug);
        clockNow = at(14, 3, 7, 250871);
    }
    // The logger is turned back to standard output before the file is closed; otherwise it would
    // hold a descriptor number that a later open could reuse for something else.
    void TearDown() override {
        Log.SetLayout(logger::Layout::Text);
        Log.SetOutput(1);
        Log.SetClock(&system_clock::now);
        ::close(fd_);
    }
    std::string Output() const { return testutil::ReadAll(fd_); }
    // Splits the output at line feeds and leaves them out: "a\nb\n" gives "a" and "b", and an
    // empty output gives no lines.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::string out = Output();
        for (std::size_t start = 0, end; start < out.size(); start = end + 1) {
            end = out.find('\n', start);
            lines.push_back(out.substr(start, end - start));
        }
        return lines;
    }
    void Clear() {
        // Truncating does not move the file offset. Without the seek that follows, the next record
        // would be written at the old offset, with zero bytes filling the space before it.
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        ::lseek(fd_, 0, SEEK_SET);
    }

    int fd_ = -1;
};

TEST_F(LoggerTest, LineLayoutPerLevel) {
    struct Case {
        std::string_view name;
        // The levels are separate methods, so a row holds the call itself.
        std::function<void()> log;
        std::string_view expected;
    };
    // The colour covers time, function name, level and number, and the reset comes before the
    // message. Info starts without a colour but still writes the reset, so the text after the
    // number looks alike at each level.
    const Case cases[] = {
        {"critical", [] { Log.Critical("Init", "Setup complete"); },
         "\x1b[35m14:03:07.250 Init \xe2\x96\xb6 CRIT 001\x1b[0m Setup complete\n"},
        {"error", [] { Log.Error("Init", "Setup complete"); },
         "\x1b[31m14:03:07.250 Init \xe2\x96\xb6 ERRO 001\x1b[0m Setup complete\n"},
        {"warning", [] { Log.Warning("Init", "Setup complete"); },
         "\x1b[33m14:03:07.250 Init \xe2\x96\xb6 WARN 001\x1b[0m Setup complete\n"},
        {"notice", [] { Log.Notice("Init", "Setup complete"); },
         "\x1b[32m14:03:07.250 Init \xe2\x96\xb6 NOTI 001\x1b[0m Setup complete\n"},
        {"info has no colour start", [] { Log.Info("Init", "Setup complete"); },
         "14:03:07.250 Init \xe2\x96\xb6 INFO 001\x1b[0m Setup complete\n"},
        {"debug", [] { Log.Debug("Init", "Setup complete"); },
         "\x1b[36m14:03:07.250 Init \xe2\x96\xb6 DEBU 001\x1b[0m Setup complete\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        // Without this the six rows would be numbered 001 to 006, while each expects 001.
        Log.ResetCounter();
        c.log();
        EXPECT_EQ(Output(), c.expected);
    }
}

TEST_F(LoggerTest, TimeIsLocalAndMillisecondsAreCut) {
    struct Case {
        std::string_view name;
        const char* zone;
        sys_time<microseconds> time;
        std::string_view expectedStart;
    };
    // 999600 microseconds print as .999, since rounding would have to carry into the next second,
    // and 7999 print as .007 with leading zeros. In a POSIX zone text the sign is reversed: CET-1
    // lies one hour east of UTC, and summer time is not in force in January, so 23:30 becomes
    // 00:30.
    const Case cases[] = {
        {"cut not rounded", "UTC", at(12, 0, 0, 999600), "12:00:00.999 "},
        {"whole second", "UTC", at(23, 59, 59, 0), "23:59:59.000 "},
        {"single-digit milliseconds", "UTC", at(0, 0, 5, 7999), "00:00:05.007 "},
        {"local zone", "CET-1CEST,M3.5.0,M10.5.0/3", at(23, 30, 0, 0), "00:30:00.000 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setZone(c.zone);
        Clear();
        clockNow = c.time;
        Log.Info("main", "x");
        EXPECT_EQ(Output().substr(0, c.expectedStart.size()), c.expectedStart);
    }
}

TEST_F(LoggerTest, InitLoggerThresholdFiltersAndFilteredRecordsTakeNoNumber) {
    auto line = [](std::string_view colour, std::string_view level, std::string_view number,
                   std::string_view message) {
        return std::string(colour) + "14:03:07.250 f \xe2\x96\xb6 " + std::string(level) + " " +
               std::string(number) + "\x1b[0m " + std::string(message) + "\n";
    };
    // The two records that InitLogger writes itself. They are at debug level and carry their own
    // function name, so they show up only when debug is on.
    auto init = [](std::string_view colour, std::string_view number, std::string_view message) {
        return std::string(colour) + "14:03:07.250 InitLogger \xe2\x96\xb6 DEBU " +
               std::string(number) + "\x1b[0m " + std::string(message) + "\n";
    };
    const std::string onlyCritical = line("\x1b[35m", "CRIT", "001", "c");
    struct Case {
        std::int64_t logLevel;
        std::string expected;
    };
    // Value 1 lets records down to info through, 3 adds debug, and the other values tried,
    // negative ones included, leave only critical. With 1 the records of InitLogger are filtered
    // and the critical one is still 001; with 3 they take 001 and 002, so it becomes 003. This
    // shows that a filtered record uses up no number.
    const Case cases[] = {
        {1, line("\x1b[35m", "CRIT", "001", "c") + line("\x1b[31m", "ERRO", "002", "e") +
                line("\x1b[33m", "WARN", "003", "w") + line("\x1b[32m", "NOTI", "004", "n") +
                line("", "INFO", "005", "i")},
        {3, init("\x1b[36m", "001", "Debug level is: DEBUG") +
                init("\x1b[36m", "002", "Logger started") + line("\x1b[35m", "CRIT", "003", "c") +
                line("\x1b[31m", "ERRO", "004", "e") + line("\x1b[33m", "WARN", "005", "w") +
                line("\x1b[32m", "NOTI", "006", "n") + line("", "INFO", "007", "i") +
                line("\x1b[36m", "DEBU", "008", "d")},
        {2, onlyCritical},
        {0, onlyCritical},
        {4, onlyCritical},
        {-1, onlyCritical},
        {7, onlyCritical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLevel);
        Clear();
        // The reset must come before InitLogger, because its own records are counted too.
        Log.ResetCounter();
        logger::InitLogger(c.logLevel);
        setZone("UTC");
        Log.Critical("f", "c");
        Log.Error("f", "e");
        Log.Warning("f", "w");
        Log.Notice("f", "n");
        Log.Info("f", "i");
        Log.Debug("f", "d");
        EXPECT_EQ(Output(), c.expected);
    }
}

TEST_F(LoggerTest, RecordNumbersAreHexWithAtLeastThreeDigits) {
    // 4096 is the first number with four hex digits, so the loop has to go exactly this far.
    for (int i = 0; i < 4096; ++i) {
        Log.Info("main", "x");
    }
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 4096u);
    // Takes the four characters after "INFO ", which is five long. A number of three digits is
    // followed by the escape byte of the reset, so the width is checked together with the value.
    auto number = [&](std::size_t index) {
        return lines[index].substr(lines[index].find("INFO ") + 5, 4);
    };
    // Numbers start at 1, so the line at index i carries i + 1: index 9 is ten, "00a", index 255
    // is 256, "100", and index 4095 is 4096, "1000".
    EXPECT_EQ(number(0), "001\x1b");
    EXPECT_EQ(number(9), "00a\x1b");
    EXPECT_EQ(number(255), "100\x1b");
    EXPECT_EQ(number(4094), "fff\x1b");
    EXPECT_EQ(number(4095), "1000");
}

TEST_F(LoggerTest, MessageBytesAndLineEnd) {
    struct Case {
        std::string_view name;
        std::string_view message;
        std::string_view expectedTail;
    };
    // A line feed at the end of the message is not doubled, while one in the middle is kept and
    // splits the record over two lines. Info does not interpret its text: "%s" and control bytes
    // pass through as they are.
    const Case cases[] = {
        {"plain", "abc", "\x1b[0m abc\n"},
        {"ends with line feed", "abc\n", "\x1b[0m abc\n"},
        {"empty", "", "\x1b[0m \n"},
        {"embedded line feed unchanged", "a\nb", "\x1b[0m a\nb\n"},
        {"no escaping", "%s \"\\ \x01", "\x1b[0m %s \"\\ \x01\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        Log.Info("main", c.message);
        std::string out = Output();
        // Guards the subtraction below, which is unsigned and would wrap around if the output were
        // shorter than the expected tail.
        ASSERT_GE(out.size(), c.expectedTail.size());
        EXPECT_EQ(out.substr(out.size() - c.expectedTail.size()), c.expectedTail);
    }
}

// Control characters and bytes that are not valid UTF-8 become '%' and two upper-case hex digits,
// byte by byte. A '%' in the input is left alone, so the result cannot be turned back: the text
// "%0A" and a real line feed look the same afterwards.
TEST(EscapeText, ControlsAndInvalidUtf8BecomePercentHex) {
    struct Case {
        std::string_view name;
        std::string_view in;
        std::string_view out;
    };
    // C1 controls, U+0080 to U+009F, are valid UTF-8 but are escaped because terminals may act on
    // them; U+00A0, directly after them, is kept. In a broken sequence the bytes are escaped one
    // at a time and reading resumes at the next good one: e2 82 'z' gives "%E2%82z". The row with
    // NUL passes a length, since the text would otherwise end at its first byte. Some literals are
    // split because a hex escape would swallow the digits that follow it.
    const Case cases[] = {
        {"printable ASCII and percent unchanged", "GET /a?b=%41 \"x\" ~", "GET /a?b=%41 \"x\" ~"},
        {"empty", "", ""},
        {"line feed and carriage return", "a\r\nb", "a%0D%0Ab"},
        {"forged log line", "x\n\x1b[36m12:00:00.000 main \xe2\x96\xb6 INFO 001\x1b[0m y",
         "x%0A%1B[36m12:00:00.000 main \xe2\x96\xb6 INFO 001%1B[0m y"},
        {"NUL, tab, unit separator and DEL", std::string_view("\0\t\x1f\x7f", 4), "%00%09%1F%7F"},
        {"valid two, three and four byte forms", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"edges of the valid range, C1 controls left out",
         "\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
        {"C1 controls: first, CSI, NEL, last",
         "\xc2\x80\xc2\x9b"
         "2J\xc2\x85\xc2\x9f",
         "%C2%80%C2%9B2J%C2%85%C2%9F"},
        {"C1 lead byte at the end", "a\xc2", "a%C2"},
        {"8-bit CSI and lone continuation",
         "\x9b"
         "31m\x80",
         "%9B31m%80"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf", "%C0%AF%E0%80%AF%F0%80%80%AF"},
        {"surrogate and above U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80\xf5\x80",
         "%ED%A0%80%F4%90%80%80%F5%80"},
        {"truncated sequence, then valid text", "\xe2\x82z\xe2\x82\xac", "%E2%82z\xe2\x82\xac"},
        {"truncated at the end", "ok\xf0\x9f\x98", "ok%F0%9F%98"},
        {"bytes that never start a sequence", "\xfe\xff\xc1\xbf", "%FE%FF%C1%BF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logger::EscapeText(c.in), c.out);
    }
}

struct OwnText {
    int v;
};
// The logger's header is included before this function exists, so it is found through the
// namespace of its argument type and has to be declared in the same namespace as OwnText.
std::string LogText(const OwnText& t) {
    return "own<" + std::to_string(t.v) + ">";
}

TEST_F(LoggerTest, MessagesFromArgumentsAndFormats) {
    const std::string text = "str";
    // The expected texts take the message from the same error code, because its wording depends on
    // the standard library.
    const std::error_code ec = std::make_error_code(std::errc::connection_reset);
    struct Case {
        std::string_view name;
        std::function<void()> log;
        std::string expected;
    };
    // Info joins its arguments with one blank, whatever their kinds; Infof puts them into the
    // format, where %s also accepts integers, errors and levels. The two 64-bit extremes show that
    // %d neither narrows a value nor changes its sign. Escaping belongs to the argument wrapped in
    // Escaped: in "x\ry" and "z" only the first is changed. A level given as an argument prints
    // its full name, unlike the four letters in the head.
    const Case cases[] = {
        {"two texts joined by one space", [] { Log.Info("m", "a", "b"); }, "a b"},
        {"mixed kinds joined", [&] { Log.Info("m", text, -5, std::string_view("v"), 'c'); },
         "str -5 v c"},
        {"error message and own text form", [&] { Log.Info("m", ec, OwnText{3}); },
         ec.message() + " own<3>"},
        {"no arguments", [] { Log.Info("m"); }, ""},
        {"format %s and %d", [&] { Log.Infof("m", "Server started on %s (%d)", text, 42); },
         "Server started on str (42)"},
        {"format integers at the edges", [] { Log.Infof("m", "%d %d", INT64_MIN, UINT64_MAX); },
         "-9223372036854775808 18446744073709551615"},
        {"format %s of an integer, error and level",
         [&] { Log.Infof("m", "%s|%s|%s", 7u, ec, Level::Notice); },
         "7|" + ec.message() + "|NOTICE"},
        {"percent sign", [] { Log.Infof("m", "100%% %s", "done"); }, "100% done"},
        {"client text escaped in both forms",
         [] { Log.Infof("m", "got: %s", logger::Escaped{"a\n\x1b[31m"}); }, "got: a%0A%1B[31m"},
        {"client text joined", [] { Log.Info("m", logger::Escaped{"x\ry"}, "z"); }, "x%0Dy z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        Log.ResetCounter();
        c.log();
        EXPECT_EQ(Output(), "14:03:07.250 m \xe2\x96\xb6 INFO 001\x1b[0m " + c.expected + "\n");
    }
}

TEST_F(LoggerTest, FatalWritesCriticalAndExitsWithOne) {
    // The strictest threshold shows that the last message of a fatal stop is still written.
    Log.SetThreshold(Level::Critical);
    // GoogleTest runs this statement in a child process, so the exit does not end the test
    // program. With the default fork the child shares the memory file, which is why the parent can
    // read the record afterwards.
    EXPECT_EXIT(Log.Fatal("main", "listen", "failed"), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(Output(), "\x1b[35m14:03:07.250 main \xe2\x96\xb6 CRIT 001\x1b[0m listen failed\n");
}

TEST_F(LoggerTest, ConcurrentRecordsAreWholeLinesWithUniqueNumbers) {
    constexpr int threads = 8;
    constexpr int perThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread index is captured by value because the loop changes it while the workers are
        // running.
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                Log.Infof("w", "thread %d line %d", t, i);
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    std::set<std::uint64_t> numbers;
    std::set<std::string> messages;
    const std::string head = "14:03:07.250 w \xe2\x96\xb6 INFO ";
    for (const auto& l : lines) {
        // A line made of pieces of two records would fail on this fixed head or on the search for
        // the reset below.
        ASSERT_EQ(l.substr(0, head.size()), head) << l;
        std::size_t reset = l.find("\x1b[0m ", head.size());
        ASSERT_NE(reset, std::string::npos) << l;
        // The hex number lies between the head and the reset. The reset with its blank is five
        // bytes long, so the message starts that far behind it.
        numbers.insert(std::stoull(l.substr(head.size(), reset - head.size()), nullptr, 16));
        messages.insert(l.substr(reset + 5));
    }
    // Sets drop duplicates, so equal sizes mean that no number was given twice. Together with the
    // lowest being 1 and the highest 4000, this also excludes gaps.
    EXPECT_EQ(numbers.size(), lines.size());
    EXPECT_EQ(*numbers.begin(), 1u);
    EXPECT_EQ(*numbers.rbegin(), lines.size());
    // The messages are unique by thread and line, so this count shows that no record was lost or
    // written twice under another number.
    EXPECT_EQ(messages.size(), lines.size());
    EXPECT_TRUE(messages.count("thread 7 line 499"));
}

}  // namespace

// With the JSON layout a record is one object a line: same number, time and message as the text
// layout, strings escaped by the JSON writer, no colour.
TEST_F(LoggerTest, JsonLayout) {
    Log.SetLayout(logger::Layout::Json);
    struct Case {
        std::string_view name;
        const char* zone;
        std::function<void()> log;
        std::string_view expected;
    };
    // The record number is decimal here and the level is spelled out. 14:03 UTC is 19:33 at
    // +05:30, while 01:00 UTC at -03:30 falls on the evening before, so the date has to be local
    // as well. In the escaped row the line feed at the end is dropped and the inner one becomes
    // \n, while the valid two-byte letter stays as it is. Client text is escaped before the JSON
    // writer sees it, so its line feed appears as %0A.
    const Case cases[] = {
        {"one record", "UTC", [] { Log.Debug("Init", "Setup complete"); },
         R"({"log":"process","time":"2024-01-15T14:03:07.250+00:00","level":"DEBUG","record":1,)"
         R"("function":"Init","message":"Setup complete"})"
         "\n"},
        {"zone east of UTC, minutes included", "IST-5:30",
         [] { Log.Criticalf("main", "listen %s: %d", "tcp", 7); },
         R"({"log":"process","time":"2024-01-15T19:33:07.250+05:30","level":"CRITICAL",)"
         R"("record":1,"function":"main","message":"listen tcp: 7"})"
         "\n"},
        {"zone west of UTC, the day before", "NST3:30",
         [] {
             // The table has no column for the time, so this row sets the clock itself just before
             // it logs.
             clockNow = at(1, 0, 0, 999999);
             Log.Info("main", "a", "b");
         },
         R"({"log":"process","time":"2024-01-14T21:30:00.999-03:30","level":"INFO","record":1,)"
         R"("function":"main","message":"a b"})"
         "\n"},
        {"escaped: quote, control bytes, bytes that are not UTF-8; one line feed dropped", "UTC",
         [] { Log.Error("f", std::string_view("say \"hi\"\tnow\n\x1b[31m\xff\xc3\xa9\n")); },
         R"({"log":"process","time":"2024-01-15T14:03:07.250+00:00","level":"ERROR","record":1,)"
         R"("function":"f","message":"say \"hi\"\tnow\n\u001b[31m\ufffd)"
         "\xc3\xa9"
         R"("})"
         "\n"},
        {"a text from a client stays escaped as in the text layout", "UTC",
         [] { Log.Infof("f", "got %s", logger::Escaped{"a\nb"}); },
         R"({"log":"process","time":"2024-01-15T14:03:07.250+00:00","level":"INFO","record":1,)"
         R"("function":"f","message":"got a%0Ab"})"
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setZone(c.zone);
        Clear();
        Log.ResetCounter();
        // Puts the usual time back, because the row west of UTC leaves the clock at another value
        // for the rows after it.
        clockNow = at(14, 3, 7, 250871);
        c.log();
        EXPECT_EQ(Output(), c.expected);
    }
}

TEST_F(LoggerTest, C1ControlsFromClientsAreEscapedInBothLayouts) {
    struct Case {
        std::string_view name;
        logger::Layout layout;
        std::string_view text;
        std::string_view expected;
    };
    // The same client text must come out the same in both layouts. U+00A0 stands next to the
    // controls to show where the escaping ends: c2 9d becomes %C2%9D, while c2 a0 is kept.
    const Case cases[] = {
        {"text: CSI", logger::Layout::Text,
         "a\xc2\x9b"
         "31mb",
         "14:03:07.250 f \xe2\x96\xb6 INFO 001\x1b[0m got a%C2%9B31mb\n"},
        {"text: NEL and OSC beside a printable U+00A0", logger::Layout::Text,
         "\xc2\x85\xc2\x9d"
         "0;x\xc2\xa0",
         "14:03:07.250 f \xe2\x96\xb6 INFO 001\x1b[0m got %C2%85%C2%9D0;x\xc2\xa0\n"},
        {"json: CSI", logger::Layout::Json,
         "a\xc2\x9b"
         "31mb",
         R"({"log":"process","time":"2024-01-15T14:03:07.250+00:00","level":"INFO","record":1,)"
         R"("function":"f","message":"got a%C2%9B31mb"})"
         "\n"},
        {"json: NEL and OSC beside a printable U+00A0", logger::Layout::Json,
         "\xc2\x85\xc2\x9d"
         "0;x\xc2\xa0",
         R"({"log":"process","time":"2024-01-15T14:03:07.250+00:00","level":"INFO","record":1,)"
         R"("function":"f","message":"got %C2%85%C2%9D0;x)"
         "\xc2\xa0"
         R"("})"
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Log.SetLayout(c.layout);
        Clear();
        Log.ResetCounter();
        // Only the wrapped argument is escaped; the format's own text is written unchanged.
        Log.Infof("f", "got %s", logger::Escaped{c.text});
        EXPECT_EQ(Output(), c.expected);
    }
}

TEST_F(LoggerTest, InitLoggerSetsTheLayout) {
    // Value 3 turns debug on, so InitLogger writes its two records. The first is already JSON,
    // which means the layout has to be set before anything is logged.
    logger::InitLogger(3, logger::Layout::Json);
    const std::vector<std::string> lines = Lines();
    // Both lines are indexed below, so the test stops here if the count is wrong.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              R"({"log":"process","time":"2024-01-15T14:03:07.250+00:00","level":"DEBUG",)"
              R"("record":1,"function":"InitLogger","message":"Debug level is: DEBUG"})");
    EXPECT_NE(lines[1].find(R"("record":2,"function":"InitLogger","message":"Logger started"})"),
              std::string::npos)
        << lines[1];
}
