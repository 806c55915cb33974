/*
 * Gives the config tests a shared way to build, print and compare value trees. The PrintTo
 * overloads call each other to walk a tree, and Describe runs them over a whole table to give one
 * line of text. The one-letter builders make expected values, and ExpectFailures runs a parser
 * over texts it must refuse, using Describe to show a table that should not have come back.
 */
#pragma once

#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/value.h"

namespace config {

// A readable form of a value tree for failure messages: i:9000/yaml, d:1.5, s:"x", [..], {k: ..}.
inline void PrintTo(const Value& value, std::ostream* out);

// Lives in namespace config because gtest finds PrintTo through the namespace of the argument's
// type.
inline void PrintTo(const Entry& entry, std::ostream* out) {
    *out << entry.key << ": ";
    PrintTo(entry.value, out);
}

inline void PrintTo(const Value& value, std::ostream* out) {
    // Indexed by the numeric value of Format, so the names must keep the order of its enumerators.
    static constexpr const char* formats[] = {"yaml", "json",       "toml",
                                              "hcl",  "properties", "builtin"};
    if (value.IsNull()) {
        *out << "null";
    } else if (const auto* b = value.Get<bool>()) {
        *out << (*b ? "true" : "false");
    } else if (const auto* i = value.Get<Integer>()) {
        *out << "i:" << i->value << "/" << formats[static_cast<int>(i->from)];
    } else if (const auto* d = value.Get<double>()) {
        *out << "d:" << *d;
    } else if (const auto* s = value.Get<std::string>()) {
        *out << "s:\"" << *s << "\"";
    } else if (const auto* l = value.Get<List>()) {
        *out << "[";
        for (std::size_t k = 0; k < l->size(); ++k) {
            *out << (k ? ", " : "");
            PrintTo((*l)[k], out);
        }
        *out << "]";
    } else if (const auto* t = value.Get<Table>()) {
        *out << "{";
        // Entries print in stored order and duplicates are kept, so a mismatch in order shows in
        // the output.
        for (std::size_t k = 0; k < t->size(); ++k) {
            *out << (k ? ", " : "");
            PrintTo((*t)[k], out);
        }
        *out << "}";
    }
}

inline std::string Describe(const Table& table) {
    std::ostringstream out;
    // Wrapping the table in a Value sends it through the table branch: one entry port with the
    // TOML integer 1 gives {port: i:1/toml}.
    PrintTo(Value{table}, &out);
    return out.str();
}

}  // namespace config

namespace testing_support {

inline config::Value N() {
    return config::Value{};
}
inline config::Value B(bool b) {
    return config::Value{b};
}
// An integer carries the format it was read from, so an expected value has to name it too.
inline config::Value I(std::int64_t i, config::Format from) {
    return config::Value{config::Integer{i, from}};
}
inline config::Value D(double d) {
    return config::Value{d};
}
inline config::Value S(std::string s) {
    return config::Value{std::move(s)};
}
inline config::Value L(config::List l) {
    return config::Value{std::move(l)};
}
inline config::Value T(config::Table t) {
    return config::Value{std::move(t)};
}

}  // namespace testing_support

namespace testing_support {

// A text that a reader must refuse, and the description it must give.
struct FailureCase {
    // Owned, because a case may be built at run time.
    std::string text;
    std::string_view want;
};

template <class Parse>
void ExpectFailures(Parse parse, std::initializer_list<FailureCase> cases) {
    for (const FailureCase& c : cases) {
        // Cut to 60 characters so that a long generated text does not flood the failure output.
        SCOPED_TRACE(c.text.substr(0, 60));
        const auto table = parse(c.text);
        // A success has no error to read, so it is reported and the loop goes on to the remaining
        // cases.
        if (table) {
            ADD_FAILURE() << "parsed: " << config::Describe(*table);
            continue;
        }
        EXPECT_EQ(table.error().message, c.want);
    }
}

}  // namespace testing_support
