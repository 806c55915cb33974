// Raw bytes as the start of one connection's request stream, read as the request worker reads a
// head: the bytes arrive in pieces (their sizes drawn from the first input byte), each arrival
// is screened and then shown to Beast's parser within the head limit, and the parser's header
// lines get their screened names back. Checked against plain parses of the whole input:
// - a head the parser takes unscreened comes out the same, nothing hidden;
// - the screened bytes differ from the input only in names turned to '~', and parse unscreened
//   to the same lines; each restored line is the hidden one at its own place, a Connection or
//   Proxy-Connection line whose value is no token list;
// - the outcome and the lines do not depend on how the bytes were split;
// - the screen's work stays linear in the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "check.h"
#include "http/headRules.h"
#include "http/headScreen.h"
#include "text/ascii.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint32_t headLimit = 64 * 1024;

// The request line and the header lines as the engine's parser keeps them.
class HeadParser : public bhttp::basic_parser<true> {
public:
    std::string method, target;
    Headers headers;

private:
    void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int,
                         beast::error_code&) override {
        method.assign(m.data(), m.size());
        target.assign(t.data(), t.size());
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       beast::error_code&) override {
        headers.emplace_back(std::string(name.data(), name.size()),
                             std::string(value.data(), value.size()));
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view data, beast::error_code&) override {
        return data.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                   beast::error_code&) override {
        return data.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

struct Head {
    std::string method, target;
    Headers parsed;    // as the parser read the screened bytes
    Headers restored;  // after the screen gave the names back
    std::vector<http::HeadScreen::Hidden> hidden;
    std::string screened;  // the bytes the parser took, as screened
    std::size_t work = 0;
};

// One head from the whole of STREAM, unscreened; nullopt when the parser does not take it.
std::optional<Headers> plainParse(std::string_view stream) {
    HeadParser parser;
    parser.header_limit(headLimit);
    beast::error_code ec;
    parser.put(boost::asio::buffer(stream.data(), stream.size()), ec);
    if (ec || !parser.is_header_done()) {
        return std::nullopt;
    }
    return std::move(parser.headers);
}

// The request worker's reading of a head, the bytes arriving in pieces drawn from SEED (0: all
// at once). nullopt when the head is refused or never completes.
std::optional<Head> screenedParse(std::string_view stream, std::uint32_t seed) {
    HeadParser parser;
    parser.header_limit(headLimit);
    http::HeadScreen screen;
    std::string pending;  // arrived and not taken by the parser
    Head head;
    std::size_t headBytes = 0;
    std::size_t arrived = 0;
    while (!parser.is_header_done()) {
        if (arrived == stream.size()) {
            return std::nullopt;
        }
        std::size_t piece = stream.size() - arrived;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            piece = std::min<std::size_t>(piece, 1 + (seed >> 16) % 32);
        }
        pending.append(stream.substr(arrived, piece));
        arrived += piece;
        screen.Screen(pending.data(), pending.size());
        const std::size_t shown = std::min<std::size_t>(pending.size(), headLimit - headBytes);
        beast::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(pending.data(), shown), ec);
        head.screened.append(pending, 0, used);
        headBytes += used;
        pending.erase(0, used);
        screen.Consumed(used);
        if (ec && ec != bhttp::error::need_more) {
            return std::nullopt;
        }
        if (!parser.is_header_done() && headBytes + pending.size() >= headLimit) {
            return std::nullopt;
        }
    }
    head.method = parser.method;
    head.target = parser.target;
    head.parsed = parser.headers;
    head.restored = std::move(parser.headers);
    screen.Restore(head.restored);
    head.hidden = screen.HiddenLines();
    head.work = screen.Work();
    return head;
}

bool screenedName(std::string_view name) {
    return text::EqualFold(name, "connection") || text::EqualFold(name, "proxy-connection");
}

void check(std::string_view stream, std::uint32_t seed) {
    std::optional<Head> split = screenedParse(stream, seed);
    std::optional<Head> whole = screenedParse(stream, 0);
    FUZZ_CHECK(split.has_value() == whole.has_value());
    std::optional<Headers> plain = plainParse(stream);
    if (plain) {
        FUZZ_CHECK(whole && whole->hidden.empty() && whole->restored == *plain);
    }
    if (!split) {
        return;
    }
    FUZZ_CHECK(split->method == whole->method && split->target == whole->target);
    FUZZ_CHECK(split->restored == whole->restored && split->screened == whole->screened);
    FUZZ_CHECK(split->work <= 3 * stream.size() + split->hidden.size() + 4);

    // The screened bytes: the input with some names turned to '~', every such byte a name's.
    const std::string& screened = split->screened;
    FUZZ_CHECK(screened.size() <= stream.size());
    std::size_t turned = 0;
    for (std::size_t i = 0; i < screened.size(); ++i) {
        if (screened[i] != stream[i]) {
            FUZZ_CHECK(screened[i] == '~');
            ++turned;
        }
    }
    std::size_t hiddenBytes = 0;
    for (const auto& h : split->hidden) {
        hiddenBytes += h.name.size();
        FUZZ_CHECK(screenedName(h.name) && !http::WellFormedTokenList(h.value));
    }
    FUZZ_CHECK(turned <= hiddenBytes);  // a client's own '~' in a name is not counted

    std::optional<Headers> reparsed = plainParse(screened);
    FUZZ_CHECK(reparsed && *reparsed == split->parsed);
    const Headers& restored = split->restored;
    FUZZ_CHECK(restored.size() == split->parsed.size());
    std::vector<bool> isHidden(restored.size(), false);
    for (const auto& h : split->hidden) {
        FUZZ_CHECK(h.field < restored.size() && !isHidden[h.field]);
        isHidden[h.field] = true;
        FUZZ_CHECK(restored[h.field].first == h.name && restored[h.field].second == h.value);
    }
    for (std::size_t i = 0; i < restored.size(); ++i) {
        if (!isHidden[i]) {
            FUZZ_CHECK(restored[i] == split->parsed[i]);
        }
    }
    (void)http::RefusedHead(restored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first byte picks the arrival pieces; the rest is the stream.
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    check(stream, 1u + data[0]);
    return 0;
}
