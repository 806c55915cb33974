/*
 * Writes a list of optional byte strings as one string and reads it back. Each length precedes its
 * bytes, so no escaping is needed: "ab", absent, empty becomes "2:ab-0:", and an empty list
 * becomes empty text.
 */
#include "cluster/fields.h"

#include <charconv>

namespace cluster {

std::string EncodeFields(const std::vector<Field>& fields) {
    std::string out;
    for (const Field& f : fields) {
        if (!f) {
            out.push_back('-');
            continue;
        }
        out += std::to_string(f->size());
        out.push_back(':');
        out.append(*f);
    }
    return out;
}

std::optional<std::vector<Field>> DecodeFields(std::string_view text) {
    std::vector<Field> out;
    while (!text.empty()) {
        if (text.front() == '-') {
            out.emplace_back(std::nullopt);
            text.remove_prefix(1);
            continue;
        }
        std::size_t size = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
        // Catches missing digits, overflow and a missing colon; the end test must precede reading
        // *end.
        if (ec != std::errc() || end == text.data() || end == text.data() + text.size() ||
            *end != ':') {
            return std::nullopt;
        }
        text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
        // Without this check, substr would silently shorten a truncated field.
        if (size > text.size()) {
            return std::nullopt;
        }
        out.emplace_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return out;
}

}  // namespace cluster
