#pragma once

// Request paths: decoding, cleaning, splitting, escaping, redirect targets, token masks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace http {

// The segments of a path; held inline for paths of up to eight segments.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Percent-decodes a request path ("+" stays); nullopt for a malformed escape.
[[nodiscard]] std::optional<std::string> DecodePath(std::string_view raw);

// Cleans a decoded path: leading "/" added, runs of "/" joined, "." dropped, ".." removes the
// segment before it (never above the root); a trailing "/" stays when the path ended in "/" or
// in a final "." segment, unless the result is "/" alone.
std::string CleanPath(std::string_view path);

// Segments of a cleaned path: "/" → {""}, "/a/b" → {"a","b"}, "/a/" → {"a",""}.
Segments SplitPath(std::string_view cleanedPath);

// Replaces every byte for which keep is false by "%XX" (upper-case hex).
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));

// Percent-encodes what may not stand in a Location path: everything outside the RFC 3986
// pchar set and "/" (controls, blanks, bytes >= 0x80, "%", "?", "#", "\\" ...).
std::string EscapePath(std::string_view path);

struct RedirectTarget {
    std::string from;      // the path the target was made from (prefix included)
    std::string location;  // the Location value: escaped cleaned target, "?" and the query
};

// Trailing-slash redirect target for a request path (decoded, not cleaned), the
// X-Forwarded-Prefix value (may be empty) and the raw query.
RedirectTarget BuildRedirectTarget(std::string_view decodedPath, std::string_view forwardedPrefix,
                                   std::string_view rawQuery);

// Shows the segments of a cleaned path that stand where the route pattern has one of the masked
// parameters as ":name". The path need not match the whole pattern: it must agree with it up to
// the pattern's last masked parameter (literal segments equal without regard to ASCII letter
// case, each parameter a non-empty segment); every segment but a masked one is kept as received.
// nullopt when the path does not agree, or the pattern has no masked parameter.
std::optional<std::string> MaskPath(std::string_view cleanedPath, std::string_view pattern,
                                    const std::vector<std::string>& maskedParams);

}  // namespace http
