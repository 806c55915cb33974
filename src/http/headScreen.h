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
    };

    // Screens the complete header lines of the unparsed bytes [data, data + size), which begin
    // where the parser stopped. A line counts as complete once the byte after its CRLF shows
    // that no folded line follows; the parser reads a field no sooner.
    void Screen(char* data, std::size_t size);
    // The parser consumed n bytes from the front.
    void Consumed(std::size_t n) { next_ -= n; }

    const std::vector<Hidden>& HiddenLines() const { return hidden_; }
    // Gives screened headers their names back, in a list of (name, value) read by the parser.
    void Restore(std::vector<std::pair<std::string, std::string>>& headers) const;

private:
    void screenField(char* line, std::size_t size);

    std::size_t next_ = 0;  // first byte not yet screened, counted from the parser's position
    bool inFields_ = false;
    bool done_ = false;
    std::vector<Hidden> hidden_;
};

// True when value is a list of tokens separated by commas, with optional blanks around them
// and empty elements allowed (RFC 9110 #token).
bool WellFormedTokenList(std::string_view value);

}  // namespace http
