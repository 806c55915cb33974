/*
 * Judges a parsed head by its header list alone: one pass counts Host lines and feeds every
 * Transfer-Encoding value into a tally, which is judged only after the last line.
 */
#include "http/headRules.h"

#include <cstddef>
#include <string_view>

#include "helpers/token.h"
#include "text/ascii.h"

namespace http {
namespace {

using helpers::TrimBlanks;
using text::EqualFold;

// What the Transfer-Encoding lines say of the body's framing: 0 for exactly one "chunked",
// last and alone.
struct Codings {
    std::size_t count = 0;
    std::size_t chunked = 0;  // elements whose coding is "chunked", with or without parameters
    bool lastIsChunked = false;

    // Runs on across calls, so several lines count as one comma-joined list; empty elements change
    // nothing.
    void Add(std::string_view value) {
        while (true) {
            const std::size_t comma = value.find(',');
            const std::string_view element = TrimBlanks(value.substr(0, comma));
            if (!element.empty()) {
                ++count;
                const std::string_view coding = TrimBlanks(element.substr(0, element.find(';')));
                chunked += EqualFold(coding, "chunked") ? 1 : 0;
                // Compares the whole element, parameters included: a final "chunked;a=1" raises
                // chunked but still ends in 400.
                lastIsChunked = EqualFold(element, "chunked");
            }
            if (comma == std::string_view::npos) {
                return;
            }
            value.remove_prefix(comma + 1);
        }
    }
    int Refusal() const {
        // Tested before the count, so "chunked, gzip" gives 400 while "gzip, chunked" gives 501.
        if (!lastIsChunked || chunked > 1) {
            return 400;
        }
        return count > 1 ? 501 : 0;
    }
};

}  // namespace

int RefusedHead(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::size_t hosts = 0;
    bool transferEncoding = false;
    Codings codings;
    for (const auto& [name, value] : headers) {
        if (EqualFold(name, "host")) {
            ++hosts;
        } else if (EqualFold(name, "transfer-encoding")) {
            transferEncoding = true;
            codings.Add(value);
        }
    }
    if (hosts > 1) {
        return 400;
    }
    // The flag tells an absent header (0) from one with no elements, which Refusal answers with
    // 400.
    return transferEncoding ? codings.Refusal() : 0;
}

}  // namespace http
