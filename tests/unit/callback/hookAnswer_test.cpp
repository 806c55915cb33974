/*
 * Drives HookAnswer with literal HTTP answers and checks when it reports More, Done or Bad, and
 * what status, reuse and location it then gives. The helper read runs one answer through a fresh
 * parser and returns the result as an Outcome, which the table-driven tests compare with what they
 * want. Bytes go in through Feed while it returns More, and End stands for the connection closing,
 * so it is called only on an answer still incomplete. The later tests cover a large body and the
 * bounds on interim answers and chunks.
 */
#include "callback/hookAnswer.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using callback::HookAnswer;
using Progress = HookAnswer::Progress;

// What the parser reports once feeding stops, and also the expected values in the tables. The last
// three members are compared only when Done is expected, so the zeros and empty strings in Bad
// rows are fillers.
struct Outcome {
    Progress progress;
    int status = 0;
    bool reusable = false;
    std::string location;
};

// Feeds text whole or one byte at a time, then the end of the connection when closes is set
// and the answer is not yet complete.
Outcome read(std::string_view text, bool byteByByte, bool closes) {
    HookAnswer answer;
    Progress p = Progress::More;
    if (byteByByte) {
        // Stops at the first result other than More, so bytes after a completed or failed answer
        // are never fed. Empty text skips the loop and leaves More, which lets End decide.
        for (std::size_t i = 0; i < text.size() && p == Progress::More; ++i) {
            p = answer.Feed(text.data() + i, 1);
        }
    } else {
        p = answer.Feed(text.data(), text.size());
    }
    if (p == Progress::More && closes) {
        p = answer.End();
    }
    return {p, answer.Status(), answer.Reusable(), answer.Location()};
}

TEST(HookAnswer, ReadsEveryFramingToItsEnd) {
    struct Case {
        std::string_view name;
        std::string_view text;
        bool closes;  // the connection ends after text
        Outcome want;
    };
    const Case cases[] = {
        {"content length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
         false,
         {Progress::Done, 200, true, ""}},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", false, {Progress::Done, 204, true, ""}},
        {"chunked with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;name=value\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: x\r\n\r\n",
         false,
         {Progress::Done, 200, true, ""}},
        {"delimited by the end of the connection",
         "HTTP/1.1 200 OK\r\n\r\nall of it",
         true,
         {Progress::Done, 200, false, ""}},
        {"interim answers first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
         false,
         {Progress::Done, 201, true, ""}},
        {"HTTP/1.0",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false,
         {Progress::Done, 200, false, ""}},
        {"HTTP/1.0 keep-alive",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
         false,
         {Progress::Done, 200, true, ""}},
        {"close asked",
         "HTTP/1.1 500 X\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
         false,
         {Progress::Done, 500, false, ""}},
        {"bytes beyond the answer",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n",
         false,
         {Progress::Done, 200, false, ""}},
        {"redirect",
         "HTTP/1.1 307 X\r\nLocation:  /next?a=1 \r\nContent-Length: 1\r\n\r\nx",
         false,
         {Progress::Done, 307, true, "/next?a=1"}},
        {"location outside a redirect",
         "HTTP/1.1 201 X\r\nLocation: /made\r\n\r\n",
         true,
         {Progress::Done, 201, false, ""}},
        {"body cut short",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
         true,
         {Progress::Bad, 0, false, ""}},
        {"chunk cut short",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
         true,
         {Progress::Bad, 0, false, ""}},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-", true, {Progress::Bad, 0, false, ""}},
        {"nothing at all", "", true, {Progress::Bad, 0, false, ""}},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, {Progress::Bad, 0, false, ""}},
        {"bad length",
         "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
         false,
         {Progress::Bad, 0, false, ""}},
        {"switching protocols unasked",
         "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n",
         false,
         {Progress::Bad, 0, false, ""}},
    };
    for (const auto& c : cases) {
        for (const bool byteByByte : {false, true}) {
            // Whole feeding hands over the surplus in the same call, and that is what makes the
            // wanted reusable false.
            if (byteByByte && c.name == "bytes beyond the answer") {
                continue;  // fed one at a time, the answer ends before them
            }
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", whole"));
            const Outcome got = read(c.text, byteByByte, c.closes);
            EXPECT_EQ(got.progress, c.want.progress);
            if (c.want.progress == Progress::Done) {
                EXPECT_EQ(got.status, c.want.status);
                EXPECT_EQ(got.reusable, c.want.reusable);
                EXPECT_EQ(got.location, c.want.location);
            }
        }
    }
}

TEST(HookAnswer, ALargeBodyIsSkippedAndAnUnfinishedOneWaits) {
    // 3 << 20 is 3145728 bytes, the number the head announces as Content-Length.
    const std::string body(3 << 20, 'b');
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    HookAnswer answer;
    EXPECT_FALSE(answer.Started());
    EXPECT_EQ(answer.Feed(head.data(), head.size()), Progress::More);
    EXPECT_TRUE(answer.Started());
    EXPECT_EQ(answer.Feed(body.data(), body.size() - 1), Progress::More);
    // Every byte of the body is the same letter, so its first byte can serve as the missing last
    // one.
    EXPECT_EQ(answer.Feed(body.data(), 1), Progress::Done);
    EXPECT_TRUE(answer.Reusable());
}

}  // namespace

namespace {

std::string repeated(std::string_view part, std::size_t times) {
    std::string s;
    s.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        s += part;
    }
    return s;
}

}  // namespace

// Interim answers and chunks beyond their bounds fail the answer, whichever way they arrive;
// up to the bounds they are read.
TEST(HookAnswer, EndlessInterimAnswersAndChunksAreBad) {
    using callback::MaxAnswerChunks;
    using callback::MaxInterimAnswers;
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string_view name;
        // Owns its text, unlike the first table, because the rows are built from temporaries that
        // a view would outlive.
        std::string text;
        Progress want;
    };
    // The closing zero-size chunk counts toward the bound: MaxAnswerChunks - 1 one-byte chunks
    // plus that one reach it exactly, and one more data chunk exceeds it. Interim answers are
    // counted without the final 204.
    const Case cases[] = {
        {"interim answers up to the bound",
         repeated("HTTP/1.1 100 Continue\r\n\r\n", MaxInterimAnswers) + "HTTP/1.1 204 X\r\n\r\n",
         Progress::Done},
        {"one interim answer more",
         repeated("HTTP/1.1 100 Continue\r\n\r\n", MaxInterimAnswers + 1) +
             "HTTP/1.1 204 X\r\n\r\n",
         Progress::Bad},
        {"chunks up to the bound",
         chunked + repeated("1\r\nx\r\n", MaxAnswerChunks - 1) + "0\r\n\r\n", Progress::Done},
        {"one chunk more", chunked + repeated("1\r\nx\r\n", MaxAnswerChunks) + "0\r\n\r\n",
         Progress::Bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.text, false, false).progress, c.want);
        HookAnswer answer;
        Progress p = Progress::More;
        // Feeds pieces of 4096 bytes, the last one shorter: 10000 bytes would go as 4096, 4096 and
        // 1808. As 4096 is no multiple of the 6 bytes of a chunk, cuts fall at shifting places
        // inside chunks, so counts must carry over between calls.
        for (std::size_t at = 0; at < c.text.size() && p == Progress::More; at += 4096) {
            p = answer.Feed(c.text.data() + at, std::min<std::size_t>(4096, c.text.size() - at));
        }
        EXPECT_EQ(p, c.want);
    }
}
