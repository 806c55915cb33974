#pragma once

// HookAnswer: reads a hook host's answer to one POST off the connection's bytes.

#include <cstddef>
#include <memory>
#include <string>

namespace callback {

// Interim (1xx) answers before the final one, and chunks of a chunked body, at most: a
// receiver that goes on beyond either only keeps the client busy, and its POST fails.
inline constexpr std::size_t MaxInterimAnswers = 1000;
inline constexpr std::size_t MaxAnswerChunks = 65'536;

// Reads one HTTP/1.1 answer to a POST from the bytes of a connection and discards it:
// interim 1xx answers are skipped, the body is framed by Content-Length, chunked coding or the
// end of the connection. Keeps only what the caller needs: the status, the Location header and
// whether the connection may carry another request.
class HookAnswer {
public:
    enum class Progress { More, Done, Bad };

    HookAnswer();
    ~HookAnswer();
    HookAnswer(const HookAnswer&) = delete;
    HookAnswer& operator=(const HookAnswer&) = delete;

    // Feeds bytes read from the connection. Done once the final answer is complete; bytes
    // beyond it make the connection not reusable.
    Progress Feed(const char* data, std::size_t size);
    // The connection ended: Done when the answer was framed by the end of the connection.
    Progress End();

    // Whether any byte of an answer has arrived.
    [[nodiscard]] bool Started() const { return started_; }
    [[nodiscard]] int Status() const { return status_; }
    [[nodiscard]] const std::string& Location() const { return location_; }
    // After Done: the connection may carry the next request (no close asked, no framing by
    // the end of the connection, nothing sent beyond the answer).
    [[nodiscard]] bool Reusable() const { return reusable_; }

private:
    struct Parser;

    std::unique_ptr<Parser> parser_;
    std::string held_;  // bytes of a head or chunk line not yet taken by the parser
    std::string location_;
    std::size_t interim_ = 0;  // interim answers read
    int status_ = 0;
    bool started_ = false;
    bool reusable_ = false;
};

}  // namespace callback
