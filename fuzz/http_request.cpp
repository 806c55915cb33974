// Raw bytes as one connection's request stream: Beast's request parser with the engine's limits
// fed in small pieces, then, for every complete request, the pure path of the engine: percent
// decoding, path cleaning, route matching, the trailing-slash redirect target, token masking
// and query decoding. The whole input is also given to the pure pieces directly.
// Beast's assertions go to the handler below instead of assert(); it lets one known false alarm
// pass and aborts on every other.
#define BOOST_ENABLE_ASSERT_HANDLER

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "check.h"
#include "http/path.h"
#include "http/query.h"
#include "http/router.h"

namespace {

namespace bhttp = boost::beast::http;

// The request worker's limits.
constexpr std::uint32_t headLimit = 64 * 1024;
constexpr std::uint64_t bodyLimit = 64ull * 1024 * 1024;

const std::vector<std::string> maskedParams = {"publisherToken", "subscriberToken"};

// The server's route table, handlers left out.
const http::Router& routes() {
    static const http::Router* router = [] {
        auto* r = new http::Router;
        for (auto [method, pattern] : {
                 std::pair{"GET", "/channel/subscribe/:subscriberToken"},
                 std::pair{"POST", "/channel/prepare"},
                 std::pair{"GET", "/channel/show"},
                 std::pair{"GET", "/channel/show/:publisherToken"},
                 std::pair{"POST", "/channel/publish/:publisherToken"},
                 std::pair{"DELETE", "/channel/publish/:publisherToken"},
                 std::pair{"PATCH", "/channel/edit/:publisherToken"},
             }) {
            r->Add(http::Route{method, pattern, {}});
        }
        return r;
    }();
    return *router;
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only RFC 3986 pchar, "/" and well-formed escapes: nothing a Location header may not carry.
void checkEscaped(std::string_view text) {
    static constexpr std::string_view allowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            FUZZ_CHECK(i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]));
            i += 2;
        } else {
            FUZZ_CHECK(allowed.find(text[i]) != std::string_view::npos);
        }
    }
}

std::string joined(const http::Segments& segments) {
    std::string out;
    for (std::string_view seg : segments) {
        out += '/';
        out += seg;
    }
    return out;
}

void checkCleaned(std::string_view cleaned) {
    FUZZ_CHECK(!cleaned.empty() && cleaned.front() == '/');
    FUZZ_CHECK(cleaned.find("//") == std::string_view::npos);
    http::Segments segments = http::SplitPath(cleaned);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        FUZZ_CHECK(segments[i] != "." && segments[i] != "..");
        // Only the last segment is empty, for "/" or a trailing slash.
        FUZZ_CHECK(!segments[i].empty() || i + 1 == segments.size());
    }
    FUZZ_CHECK(joined(segments) == cleaned);
    FUZZ_CHECK(http::CleanPath(cleaned) == cleaned);
}

void checkQuery(std::string_view rawQuery) {
    http::QueryPairs pairs = http::ParseQuery(rawQuery);
    std::size_t separators = std::count_if(rawQuery.begin(), rawQuery.end(),
                                           [](char c) { return c == '&' || c == ';'; });
    FUZZ_CHECK(pairs.size() <= separators + 1);
    for (const auto& pair : pairs) {
        std::optional<std::string> first = http::QueryValue(rawQuery, pair.first);
        FUZZ_CHECK(first.has_value());
        auto it = std::find_if(pairs.begin(), pairs.end(),
                               [&](const auto& p) { return p.first == pair.first; });
        FUZZ_CHECK(*first == it->second);
    }
}

void checkRedirect(const http::RedirectTarget& target) {
    std::string_view location = target.location;
    std::string_view path = location.substr(0, location.find('?'));
    // Never "//host" (a reference to another site) and never a byte a header cannot carry.
    FUZZ_CHECK(!path.empty() && path.front() == '/');
    FUZZ_CHECK(!path.starts_with("//"));
    checkEscaped(path);
    for (char c : location) {
        auto u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u > 0x20 && u < 0x7f && c != '\\');
    }
}

// A path with nothing to mask is shown as it is.
std::string maskedOrSame(std::string_view cleaned, const http::Route& route) {
    return http::MaskPath(cleaned, route.pattern, maskedParams).value_or(std::string(cleaned));
}

void checkMasked(std::string_view cleaned, const http::Route& route) {
    std::string masked = maskedOrSame(cleaned, route);
    http::Segments in = http::SplitPath(cleaned);
    http::Segments out = http::SplitPath(masked);
    http::Segments pattern = http::SplitPath(route.pattern);
    FUZZ_CHECK(in.size() == out.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        bool hidden = i < pattern.size() && pattern[i].starts_with(':') &&
                      std::find(maskedParams.begin(), maskedParams.end(), pattern[i].substr(1)) !=
                          maskedParams.end();
        FUZZ_CHECK(out[i] == (hidden ? pattern[i] : in[i]));
    }
}

// The engine's dispatch on a decoded path, without running anything.
void dispatch(std::string_view method, std::string_view decoded, std::string_view prefix,
              std::string_view rawQuery) {
    std::string cleaned = http::CleanPath(decoded);
    checkCleaned(cleaned);
    http::Params params;
    if (const http::Route* route = routes().Match(method, cleaned, params)) {
        checkMasked(cleaned, *route);
        for (const auto& [name, value] : params) {
            FUZZ_CHECK(!value.empty() && value.find('/') == std::string::npos);
        }
        return;
    }
    http::RedirectTarget target = http::BuildRedirectTarget(decoded, prefix, rawQuery);
    checkRedirect(target);
    if (routes().HasMethod(method) && cleaned != "/" && cleaned.ends_with('/')) {
        std::string stripped = cleaned.substr(0, cleaned.size() - 1);
        if (const http::Route* route = routes().Match(method, stripped, params)) {
            checkMasked(cleaned, *route);
            std::string masked = maskedOrSame(cleaned, *route);
            checkRedirect(http::BuildRedirectTarget(masked, prefix, rawQuery));
        }
    }
}

void pathPipeline(std::string_view method, std::string_view target, std::string_view prefix) {
    std::size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view rawQuery =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    checkQuery(rawQuery);
    std::optional<std::string> decoded = http::DecodePath(rawPath);
    if (rawPath.find('%') == std::string_view::npos) {
        FUZZ_CHECK(decoded && *decoded == rawPath);
    }
    if (!decoded) {
        return;
    }
    FUZZ_CHECK(decoded->size() <= rawPath.size());
    std::string escaped = http::EscapePath(*decoded);
    checkEscaped(escaped);
    std::optional<std::string> back = http::DecodePath(escaped);
    FUZZ_CHECK(back && *back == *decoded);
    dispatch(method, *decoded, prefix, rawQuery);
}

// Feeds the stream to one parser after another, as the request worker reads a keep-alive
// connection, in pieces of `piece` bytes.
void parseStream(std::string_view stream, std::size_t piece) {
    for (int requests = 0; requests < 8 && !stream.empty(); ++requests) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(headLimit);
        parser.body_limit(bodyLimit);
        std::size_t used = 0;
        std::size_t avail = std::min(piece, stream.size());
        boost::beast::error_code ec;
        while (!parser.is_done()) {
            parser.eager(parser.is_header_done());
            std::size_t n = parser.put(boost::asio::buffer(stream.data() + used, avail - used), ec);
            used += n;
            if (ec && ec != bhttp::error::need_more) {
                break;
            }
            if (ec || n == 0) {
                ec = {};
                if (avail == stream.size()) {
                    parser.put_eof(ec);
                    break;
                }
                avail = std::min(avail + piece, stream.size());
            }
        }
        FUZZ_CHECK(used <= stream.size());
        if (ec || !parser.is_done()) {
            return;
        }
        auto& msg = parser.get();
        std::string_view prefix;
        for (const auto& field : msg) {
            if (boost::beast::iequals(field.name_string(), "X-Forwarded-Prefix")) {
                prefix = field.value();
                break;
            }
        }
        std::string_view target = msg.target();
        if (target.starts_with('/')) {
            pathPipeline(msg.method_string(), target, prefix);
        }
        if (!parser.keep_alive()) {
            return;
        }
        stream.remove_prefix(used);
    }
}

}  // namespace

namespace boost {

// Boost 1.81's chunked-body parser asserts n >= 5 when the bytes after a final "0\r\n" arrive
// one at a time ("0\r\n", then "\r"): the code after the assertion handles it and asks for
// more, and release builds compile the assertion out. Fixed in later Boost releases.
void assertion_failed(const char* expr, const char* function, const char* file, long line) {
    if (std::string_view(expr) == "n >= 5" &&
        std::string_view(file).ends_with("http/impl/basic_parser.ipp")) {
        return;
    }
    std::fprintf(stderr, "%s:%ld: %s: assertion failed: %s\n", file, line, function, expr);
    std::abort();
}

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file,
                          long line) {
    std::fprintf(stderr, "%s:%ld: %s: assertion failed: %s (%s)\n", file, line, function, expr,
                 msg);
    std::abort();
}

}  // namespace boost

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.empty()) {
        return 0;
    }
    // The first byte (a method's letter in the seeds) picks the piece size, so one input is
    // also read as several small reads.
    parseStream(input, static_cast<std::uint8_t>(input.front()) % 16 + 1);
    pathPipeline("GET", input, "");
    return 0;
}
