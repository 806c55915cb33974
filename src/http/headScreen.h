#pragma once

// Screening of request header lines that the HTTP parser would refuse but a handler reads.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Screens a request head before the HTTP parser sees it. The parser refuses a whole request
// when a Connection or Proxy-Connection value is not a well-formed token list, yet such a value
// is plain text to a handler (the WebSocket handshake reads Connection itself). A screened line
// keeps its value and has its name overwritten with '~' of the same length, so the parser takes
// it as an unknown header; Restore gives the name back. A malformed value says nothing about
// the connection: neither close nor keep-alive. Framing headers (Content-Length,
// Transfer-Encoding) are never touched.
class HeadScreen {
public:
    struct Hidden {
        std::string name;   // as received
        std::string value;  // as the parser stores it: trimmed, folded lines joined by a blank
        std::size_t field;  // its place among the head's header lines, from 0
    };

    // Screens the complete header lines of the unparsed bytes [data, data + size), which begin
    // where the parser stopped. A line counts as complete once the byte after its CRLF shows
    // that no folded line follows; the parser reads a field no sooner.
    void Screen(char* data, std::size_t size);
    // The parser consumed n bytes from the front.
    void Consumed(std::size_t n) {
        next_ -= n;
        scanned_ -= std::min(scanned_, n);
    }

    const std::vector<Hidden>& HiddenLines() const { return hidden_; }
    // Gives screened headers their names back, in the list of (name, value) the parser read
    // from this head, one entry a header line in arrival order: each at its own place.
    void Restore(std::vector<std::pair<std::string, std::string>>& headers);

    // Bytes looked at and header entries visited so far. However the head arrives (whole, or a
    // byte a read), a byte is looked at a bounded number of times and a screened line costs its
    // restore one step: the work stays linear in the head's size.
    std::size_t Work() const { return work_; }

private:
    void screenField(char* line, std::size_t size);
    // The first CRLF at or after FROM; the search resumes where the last one gave up.
    std::size_t findCrlf(std::string_view text, std::size_t from);

    std::size_t next_ = 0;     // first byte not yet screened, counted from the parser's position
    std::size_t scanned_ = 0;  // no CRLF of the line being read begins before it, as next_
    std::size_t fields_ = 0;   // complete header lines screened
    std::size_t work_ = 0;
    bool inFields_ = false;
    bool done_ = false;
    std::vector<Hidden> hidden_;
};

// True when value is a list of tokens separated by commas, with optional blanks around them
// and empty elements allowed (RFC 9110 #token).
bool WellFormedTokenList(std::string_view value);

}  // namespace http
