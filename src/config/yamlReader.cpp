/*
 * Loads YAML with yaml-cpp and copies the node graph into the configuration value tree, resolving
 * plain scalars by YAML 1.1 rules. The converter recurses through sequences and maps, expands
 * aliases into full copies, flattens merge keys and stops at limits on depth and node count.
 * Scalar resolution tries one form after another, and text that matches none stays text. The first
 * failure ends the conversion and travels up unchanged, and exceptions from yaml-cpp are turned
 * into failures at the entry point.
 */
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include <yaml-cpp/yaml.h>

#include "config/readers.h"
#include "config/text.h"

namespace config {

namespace {

// Depth starts at 0 for the top-level map and grows by one for each member or item, which bounds
// the recursion of Convert.
constexpr int maxDepth = 512;
// Aliases let a small file name one node many times; this bounds the copied tree.
constexpr std::size_t maxNodes = 100000;

bool isDigit(char c, int base) {
    switch (base) {
        case 2:
            return c == '0' || c == '1';
        case 8:
            return c >= '0' && c <= '7';
        case 10:
            return c >= '0' && c <= '9';
        // Bases other than 2, 8 and 10 are taken as hexadecimal.
        default:
            return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    }
}

// DIGITS with its underscores removed, when it holds only digits of BASE and underscores and at
// least one digit.
std::optional<std::string> digitsOf(std::string_view digits, int base) {
    // For example, 1_000 gives 1000, while a lone underscore gives nothing. Callers pass the
    // digits without sign or prefix.
    std::string out;
    for (const char c : digits) {
        if (c == '_') {
            continue;
        }
        if (!isDigit(c, base)) {
            return std::nullopt;
        }
        out.push_back(c);
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

// Succeeds only when the whole text is a number. from_chars accepts no leading plus, so callers
// pass at most a minus sign. A text of decimal digits alone always has a value, if need be
// infinity, which is why some callers dereference the result at once.
std::optional<double> parseDouble(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too large for a double: YAML reads it as infinity; too small: as zero.
        double sign = text.starts_with('-') ? -1.0 : 1.0;
        const auto e = text.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
        // With the sign kept, -1e-999 gives -0.0 and -1e999 gives minus infinity.
        return tiny ? 0.0 * sign : sign * std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// [-+]? ( [0-9][0-9_]* (. [0-9_]*)? | . [0-9_]+ ) ([eE] [-+]? [0-9]+)?, with a dot or an exponent.
std::optional<double> resolveFloat(std::string_view body, bool negative) {
    // The number is rebuilt without underscores, which from_chars does not understand: 1_000.5e3
    // becomes 1000.5e3 and gives 1000500.
    std::string clean = negative ? "-" : "";
    std::size_t i = 0;
    bool digits = false;
    bool dot = false;
    for (; i < body.size(); ++i) {
        const char c = body[i];
        if (c >= '0' && c <= '9') {
            digits = true;
            clean.push_back(c);
        } else if (c == '_' && (digits || dot)) {
            continue;
        } else if (c == '.' && !dot) {
            dot = true;
            clean.push_back(c);
        } else {
            break;
        }
    }
    // A dot or underscores alone are no number, so "." stays text.
    if (!digits) {
        return std::nullopt;
    }
    bool exponent = false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        exponent = true;
        clean.push_back('e');
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            clean.push_back(body[i++]);
        }
        const std::size_t start = i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
            clean.push_back(body[i++]);
        }
        // An exponent letter needs at least one digit after it; 1e and 1e+ stay text.
        if (i == start) {
            return std::nullopt;
        }
    }
    // Digits without dot or exponent are refused here. That leaves 089, which is not octal either,
    // as text.
    if (i != body.size() || (!dot && !exponent)) {
        return std::nullopt;
    }
    return parseDouble(clean);
}

// Base 60: [1-9][0-9_]*(:[0-5]?[0-9])+, an integer, or a float with .[0-9_]* after the last part.
std::optional<Value> resolveSexagesimal(std::string_view body, bool negative) {
    // As examples, 1:30 is 90, 1:30:15 is 5415 and 1:30.5 is 90.5. Finding a colon first also
    // proves that body is not empty before body[0] is read.
    const auto colon = body.find(':');
    if (colon == std::string_view::npos || body[0] < '1' || body[0] > '9') {
        return std::nullopt;
    }
    const auto head = digitsOf(body.substr(0, colon), 10);
    if (!head) {
        return std::nullopt;
    }
    const auto headValue = ParseInteger(*head, 10, false);
    // The value is computed twice side by side, as an exact integer and as a double. The integer
    // is used while it fits in 64 bits, otherwise the double.
    bool fits = headValue.has_value();
    std::int64_t whole = headValue.value_or(0);
    double real = *parseDouble(*head);
    std::string_view rest = body.substr(colon);
    while (!rest.empty() && rest[0] == ':') {
        // Takes at most three digits, one more than a part may have, so 1:234 yields a three-digit
        // part and is refused.
        std::size_t n = 1;
        while (n < rest.size() && n < 4 && rest[n] >= '0' && rest[n] <= '9') {
            ++n;
        }
        const std::string_view part = rest.substr(1, n - 1);
        // A part of two digits ends at 59, so 1:60 is not base 60 and ends up as text.
        if (part.empty() || part.size() > 2 || (part.size() == 2 && part[0] > '5')) {
            return std::nullopt;
        }
        const int digit = part.size() == 1 ? part[0] - '0' : (part[0] - '0') * 10 + part[1] - '0';
        // After an overflow fits stays false and whole is not read as a result again.
        fits = fits && !__builtin_mul_overflow(whole, 60, &whole) &&
               !__builtin_add_overflow(whole, digit, &whole);
        real = real * 60 + digit;
        rest = rest.substr(n);
    }
    if (rest.empty()) {
        if (fits) {
            // whole cannot be negative here, so negating it cannot overflow.
            return Value{Integer{negative ? -whole : whole, Format::Yaml}};
        }
        return Value{negative ? -real : real};
    }
    if (rest[0] != '.') {
        return std::nullopt;
    }
    std::string fraction = "0.";
    for (const char c : rest.substr(1)) {
        if (c >= '0' && c <= '9') {
            fraction.push_back(c);
        } else if (c != '_') {
            return std::nullopt;
        }
    }
    // The dot may stand with no digits after it: 1:30. gives 90.0.
    real += fraction == "0." ? 0.0 : *parseDouble(fraction);
    return Value{negative ? -real : real};
}

// text is the scalar as written, with sign and prefix, and comes back whole when the digits do not
// suit the base: 0b12 stays the text 0b12.
Value integerOrText(std::string_view text, std::string_view digits, int base, bool negative) {
    const auto clean = digitsOf(digits, base);
    if (!clean) {
        return Value{std::string(text)};
    }
    if (const auto value = ParseInteger(*clean, base, negative)) {
        return Value{Integer{*value, Format::Yaml}};
    }
    // Decimal integers beyond 64 bits read as floating point; other bases stay text.
    if (base == 10) {
        // So 18446744073709551616 becomes a double near 1.8e19, while 0xFFFFFFFFFFFFFFFF stays
        // text.
        return Value{*parseDouble((negative ? "-" : "") + *clean)};
    }
    return Value{std::string(text)};
}

// Holds the node count of one document, so a new document needs a new converter.
class Converter {
public:
    Result<Value> Convert(const YAML::Node& node, int depth) {
        if (depth > maxDepth) {
            return Failure{"nesting deeper than " + std::to_string(maxDepth) + " levels"};
        }
        // Counted before the children are visited, so a tree that aliases blow up is stopped while
        // it grows and not after it was copied. An aliased node counts again at every use.
        if (++nodes_ > maxNodes) {
            return Failure{"more than " + std::to_string(maxNodes) + " values after aliases"};
        }
        switch (node.Type()) {
            case YAML::NodeType::Scalar:
                return scalar(node);
            case YAML::NodeType::Sequence: {
                List list;
                for (const auto& item : node) {
                    auto value = Convert(item, depth + 1);
                    if (!value) {
                        return value;
                    }
                    list.push_back(std::move(*value));
                }
                return Value{std::move(list)};
            }
            case YAML::NodeType::Map: {
                // Passes depth on unchanged because ConvertMap itself adds one for the members.
                auto table = ConvertMap(node, depth);
                if (!table) {
                    return table.error();
                }
                return Value{std::move(*table)};
            }
            default:
                // A null node ends up here and becomes the empty value.
                return Value{};
        }
    }

    // A map's members in file order. The members of maps merged in with the key "<<" come
    // first, so that the map's own keys win over them, and an earlier merged map wins over
    // a later one.
    Result<Table> ConvertMap(const YAML::Node& node, int depth) {
        Table merged;
        Table table;
        for (const auto& member : node) {
            const YAML::Node& key = member.first;
            // A null key is accepted and becomes the empty string below. The parser's marks count
            // from 0, hence the + 1 in the message.
            if (!key.IsScalar() && !key.IsNull()) {
                const auto mark = key.Mark();
                return Failure{"line " + std::to_string(mark.line + 1) + ", column " +
                               std::to_string(mark.column + 1) + ": a key is not a scalar"};
            }
            auto value = Convert(member.second, depth + 1);
            if (!value) {
                return value.error();
            }
            // The tag "?" limits merging to a plain <<; a quoted "<<" is an ordinary key. When
            // mergeInto refuses the value, the entry is stored under << like any other.
            if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<") {
                if (mergeInto(merged, *value)) {
                    continue;
                }
            }
            table.push_back({key.IsScalar() ? key.Scalar() : std::string(), std::move(*value)});
        }
        if (merged.empty()) {
            return table;
        }
        // Own members go behind the merged ones. Both copies of a repeated key remain, and the
        // later entry is the one meant to win.
        merged.insert(merged.end(), std::make_move_iterator(table.begin()),
                      std::make_move_iterator(table.end()));
        return merged;
    }

private:
    static Value scalar(const YAML::Node& node) {
        const std::string& tag = node.Tag();
        // "!" marks a quoted scalar, "?" a plain one; an explicit tag other than !!str resolves
        // the text as if it were plain.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") {
            return Value{node.Scalar()};
        }
        return ResolveYamlScalar(node.Scalar());
    }

    // Puts the members of VALUE (a map, or a list of maps) before MERGED; false when VALUE
    // is no such thing and "<<" is an ordinary key.
    static bool mergeInto(Table& merged, Value& value) {
        // The value has already been converted, so merges inside it are flattened before they
        // reach this point.
        if (auto* table = std::get_if<Table>(&value.data)) {
            merged.insert(merged.begin(), std::make_move_iterator(table->begin()),
                          std::make_move_iterator(table->end()));
            return true;
        }
        auto* list = std::get_if<List>(&value.data);
        if (list == nullptr || list->empty()) {
            return false;
        }
        // Checks the whole list before anything is moved, because after a false the caller still
        // stores this value as an ordinary entry.
        for (const Value& item : *list) {
            if (item.Get<Table>() == nullptr) {
                return false;
            }
        }
        // Every map goes in at the front: for [A, B] first A, then B before it, which leaves A's
        // members nearer the end and so stronger than B's.
        for (Value& item : *list) {
            mergeInto(merged, item);
        }
        return true;
    }

    std::size_t nodes_ = 0;
};

}  // namespace

// The order of the tests decides the type. Words and special floats come first, then prefixed,
// octal and decimal integers, then base 60, then floats. Case matters beyond the listed forms: On
// is true, but oN is text.
Value ResolveYamlScalar(std::string_view text) {
    static constexpr std::string_view trueForms[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                     "True", "TRUE", "on",  "On",  "ON"};
    static constexpr std::string_view falseForms[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                      "False", "FALSE", "off", "Off", "OFF"};
    // Rejecting the empty text here also makes the reads of text[0] below valid.
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
        return Value{};
    }
    for (const auto form : trueForms) {
        if (text == form) {
            return Value{true};
        }
    }
    for (const auto form : falseForms) {
        if (text == form) {
            return Value{false};
        }
    }
    const bool negative = text[0] == '-';
    const std::string_view body = (text[0] == '-' || text[0] == '+') ? text.substr(1) : text;
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        const double inf = std::numeric_limits<double>::infinity();
        return Value{negative ? -inf : inf};
    }
    // Compared with the signed text, not body, so -.nan stays text.
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
        return Value{std::numeric_limits<double>::quiet_NaN()};
    }
    if (body.starts_with("0b")) {
        return integerOrText(text, body.substr(2), 2, negative);
    }
    if (body.starts_with("0x")) {
        return integerOrText(text, body.substr(2), 16, negative);
    }
    // Covers 0, +0 and -0, which the octal test below refuses for having no second digit and the
    // decimal test for its leading 0.
    if (body == "0") {
        return Value{Integer{0, Format::Yaml}};
    }
    // A leading zero means octal: 017 is 15. When a digit does not fit, as in 08.5, the float test
    // further down still gets its turn and gives 8.5.
    if (body.size() > 1 && body[0] == '0' && digitsOf(body.substr(1), 8)) {
        return integerOrText(text, body.substr(1), 8, negative);
    }
    // Checking the digits beforehand matters, since integerOrText would settle 1.5 or 1:30 as text
    // before the later tests see them.
    if (!body.empty() && body[0] >= '1' && body[0] <= '9' && digitsOf(body, 10)) {
        return integerOrText(text, body, 10, negative);
    }
    if (auto value = resolveSexagesimal(body, negative)) {
        return std::move(*value);
    }
    if (const auto value = resolveFloat(body, negative)) {
        return Value{*value};
    }
    return Value{std::string(text)};
}

Result<Table> ParseYaml(std::string_view text) {
    try {
        const YAML::Node root = YAML::Load(std::string(text));
        // A document that is empty or just null counts as a table with no keys, not as a failure.
        if (root.IsNull() || !root.IsDefined()) {
            return Table{};
        }
        if (!root.IsMap()) {
            return Failure{"the top level is not a mapping of keys"};
        }
        Converter converter;
        // Runs inside the try so that exceptions yaml-cpp throws while nodes are read are caught
        // as well as those from loading.
        return converter.ConvertMap(root, 0);
    } catch (const std::exception& e) {
        std::string_view what = e.what();
        // Drops the library's ten-character prefix, leaving its position and description for the
        // message.
        if (what.starts_with("yaml-cpp: ")) {
            what.remove_prefix(10);
        }
        return Failure{std::string(what)};
    }
}

}  // namespace config
