#include "http/path.h"

#include <algorithm>

#include "text/ascii.h"

namespace http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isPathChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':  // sub-delims
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
        case '/':
            return true;
        default:
            return false;
    }
}

// Controls, blanks and bytes >= 0x80 are escaped in a query copied into a header.
bool isSafeQueryChar(unsigned char c) {
    // "%" is kept, so escapes already present in the raw query are not encoded twice. CR and LF
    // become %0D and %0A and so cannot end the header line.
    return c > 0x20 && c < 0x7f && c != '\\';
}

}  // namespace

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The unsigned value matters where char is signed: a byte such as 0xC3 would otherwise
        // give a negative index. Here it gives hex[12] and hex[3], "%C3".
        auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

std::optional<std::string> DecodePath(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // Both digits must exist: "%4" stops here (2 >= 2), while "%41" goes on and yields 4 * 16
        // + 1 = 65, 'A'. Decoding is done once, so "%2541" becomes "%41".
        if (i + 2 >= raw.size()) {
            return std::nullopt;
        }
        int hi = hexValue(raw[i + 1]);
        int lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

namespace {

// A path the cleaning leaves as it is: it begins with "/", and no segment is empty (but the last,
// after a trailing "/"), "." or "..".
bool alreadyClean(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    std::size_t pos = 1;
    for (;;) {
        // min turns npos into the path's length, so the last segment needs no special case.
        std::size_t end = std::min(path.find('/', pos), path.size());
        std::string_view seg = path.substr(pos, end - pos);
        if (end == path.size()) {
            return seg != "." && seg != "..";  // "" here is the trailing "/" (or "/" alone)
        }
        if (seg.empty() || seg == "." || seg == "..") {
            return false;
        }
        pos = end + 1;
    }
}

}  // namespace

// Paths that are already clean are copied without being rebuilt. Otherwise "/a/../b//c/." keeps b
// and c, and the final "." counts as a trailing slash, giving "/b/c/". A final ".." does not:
// "/a/b/.." becomes "/a".
std::string CleanPath(std::string_view path) {
    if (alreadyClean(path)) {
        return std::string(path);
    }
    Segments kept;
    bool trailing = !path.empty() && path.back() == '/';
    std::size_t pos = 0;
    // pos may equal the size, which is the empty segment after a trailing "/"; the step to end + 1
    // then ends the loop.
    while (pos <= path.size()) {
        std::size_t end = std::min(path.find('/', pos), path.size());
        std::string_view seg = path.substr(pos, end - pos);
        bool last = end == path.size();
        if (seg == ".") {
            if (last) {
                trailing = true;
            }
        } else if (seg == "..") {
            // With nothing left to remove, ".." is dropped, so the result never climbs above the
            // root.
            if (!kept.empty()) {
                kept.pop_back();
            }
        } else if (!seg.empty()) {
            kept.push_back(seg);
        }
        pos = end + 1;
    }
    std::string out;
    // The extra byte is for the leading "/" that a relative path lacks.
    out.reserve(path.size() + 1);
    for (std::string_view seg : kept) {
        out += '/';
        out += seg;
    }
    if (out.empty()) {
        return "/";
    }
    if (trailing) {
        out += '/';
    }
    return out;
}

Segments SplitPath(std::string_view cleanedPath) {
    Segments segments;
    std::string_view rest = cleanedPath;
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    for (;;) {
        std::size_t slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        rest.remove_prefix(slash + 1);
    }
}

std::string EscapePath(std::string_view path) {
    return PercentEncode(path, isPathChar);
}

RedirectTarget BuildRedirectTarget(std::string_view decodedPath, std::string_view forwardedPrefix,
                                   std::string_view rawQuery) {
    RedirectTarget target;
    if (!forwardedPrefix.empty()) {
        // The added "/" may double the one that starts the path: "/api" and "/users" give from as
        // "/api//users". Only location is cleaned, to "/api/users/".
        target.from = CleanPath(forwardedPrefix) + "/";
    }
    target.from += decodedPath;
    std::string moved = target.from;
    // Toggles the trailing slash: one is removed if present, added if not.
    if (!moved.empty() && moved.back() == '/') {
        moved.pop_back();
    } else {
        moved += '/';
    }
    // Cleaning also joins leading slashes, since a Location beginning with "//" would be read as
    // naming a host.
    target.location = EscapePath(CleanPath(moved));
    if (!rawQuery.empty()) {
        target.location += '?';
        target.location += PercentEncode(rawQuery, isSafeQueryChar);
    }
    return target;
}

std::optional<std::string> MaskPath(std::string_view cleanedPath, std::string_view pattern,
                                    const std::vector<std::string>& maskedParams) {
    Segments segments = SplitPath(cleanedPath);
    Segments patternSegments = SplitPath(pattern);
    auto isMasked = [&](std::string_view seg) {
        return seg.starts_with(':') && std::find(maskedParams.begin(), maskedParams.end(),
                                                 seg.substr(1)) != maskedParams.end();
    };
    auto last = std::find_if(patternSegments.rbegin(), patternSegments.rend(), isMasked);
    if (last == patternSegments.rend()) {
        return std::nullopt;
    }
    std::size_t agree =
        patternSegments.size() - static_cast<std::size_t>(last - patternSegments.rbegin());
    if (segments.size() < agree) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(cleanedPath.size() + pattern.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string_view seg = segments[i];
        if (i < agree) {
            std::string_view want = patternSegments[i];
            bool param = want.starts_with(':');
            // A fixed segment in another letter case still puts a token in the next place.
            if (param ? seg.empty() : !text::EqualFold(seg, want)) {
                return std::nullopt;
            }
            if (isMasked(want)) {
                seg = want;
            }
        }
        out += '/';
        out += seg;
    }
    return out;
}

}  // namespace http
