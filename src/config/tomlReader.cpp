/*
 * Parses TOML with toml++ and copies the result into the configuration value tree. Two functions
 * call each other down the tree, one for a node of whatever type and one for a table's members.
 * The copy owns its data, so the parser's tree can be dropped on return. Exceptions from parsing
 * or copying become a Failure.
 */
#include <algorithm>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include "config/readers.h"

namespace config {

namespace {

// Relies on the stream output of toml++, which writes dates and times in TOML syntax.
template <class T>
std::string textOf(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

Table convertTable(const toml::table& table);

Value convert(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return Value{convertTable(*node.as_table())};
        case toml::node_type::array: {
            List list;
            for (const toml::node& item : *node.as_array()) {
                list.push_back(convert(item));
            }
            return Value{std::move(list)};
        }
        case toml::node_type::string:
            return Value{node.as_string()->get()};
        case toml::node_type::integer:
            // The format tag stays with the integer because later boolean reading depends on where
            // it came from.
            return Value{Integer{node.as_integer()->get(), Format::Toml}};
        case toml::node_type::floating_point:
            return Value{node.as_floating_point()->get()};
        case toml::node_type::boolean:
            return Value{node.as_boolean()->get()};
        case toml::node_type::date:
            return Value{textOf(node.as_date()->get())};
        case toml::node_type::time:
            return Value{textOf(node.as_time()->get())};
        case toml::node_type::date_time:
            return Value{textOf(node.as_date_time()->get())};
        default:
            return Value{};
    }
}

// The parsed table is sorted by key; put the keys back in the order the file gave them.
Table convertTable(const toml::table& table) {
    // Pointers avoid copying nodes for the sort; they stay valid because the source table is not
    // changed here.
    std::vector<std::pair<const toml::key*, const toml::node*>> members;
    for (const auto& [key, node] : table) {
        members.emplace_back(&key, &node);
    }
    // For b = 1 followed by a = 2 the parser yields a, b, and comparing key positions, line first
    // and then column, restores b, a.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    Table out;
    for (const auto& [key, node] : members) {
        out.push_back({std::string(key->str()), convert(*node)});
    }
    return out;
}

}  // namespace

Result<Table> ParseToml(std::string_view text) {
    try {
        const toml::table root = toml::parse(text);
        return convertTable(root);
    } catch (const toml::parse_error& e) {
        // This handler must stand before the one for std::exception, its base class, or the
        // position would be lost.
        const auto& where = e.source().begin;
        return Failure{std::string(e.description()) + " at line " + std::to_string(where.line) +
                       ", column " + std::to_string(where.column)};
    } catch (const std::exception& e) {
        return Failure{e.what()};
    }
}

}  // namespace config
