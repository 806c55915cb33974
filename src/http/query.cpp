/*
 * Cuts a raw query into pairs from the front, decodes name and value separately and keeps the
 * order of arrival; a lookup by name parses the whole query again on each call.
 */
#include "http/query.h"

#include "http/path.h"

namespace http {
namespace {

std::optional<std::pair<std::string, std::string>> decodePair(std::string_view pair) {
    std::size_t eq = pair.find('=');
    // Without "=" eq is npos, so substr takes the whole pair as the name and the value stays
    // empty: "a" gives ("a", ""), while "a=b=c" gives ("a", "b=c").
    std::string name(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    for (std::string* part : {&name, &value}) {
        // "+" becomes a blank before escapes are decoded, so "%2B" stays a literal plus.
        for (char& c : *part) {
            if (c == '+') {
                c = ' ';
            }
        }
        std::optional<std::string> decoded = DecodePath(*part);
        if (!decoded) {
            return std::nullopt;
        }
        *part = std::move(*decoded);
    }
    return std::make_pair(std::move(name), std::move(value));
}

}  // namespace

QueryPairs ParseQuery(std::string_view rawQuery) {
    QueryPairs pairs;
    while (!rawQuery.empty()) {
        std::size_t end = rawQuery.find_first_of("&;");
        std::string_view pair = rawQuery.substr(0, end);
        // The last pair needs its own case: npos + 1 wraps to 0, which would remove nothing and
        // loop forever.
        rawQuery.remove_prefix(end == std::string_view::npos ? rawQuery.size() : end + 1);
        if (pair.empty()) {
            continue;
        }
        auto decoded = decodePair(pair);
        if (decoded) {
            pairs.push_back(std::move(*decoded));
        }
    }
    return pairs;
}

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name) {
    for (auto& [key, value] : ParseQuery(rawQuery)) {
        if (key == name) {
            return std::move(value);
        }
    }
    return std::nullopt;
}

}  // namespace http
