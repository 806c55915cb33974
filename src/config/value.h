#pragma once

// The value tree every configuration reader produces, and the failure a reader reports.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

namespace config {

// The file format a value came from. Integers carry it: the boolean reader treats the
// integers of some formats differently from others.
enum class Format { Yaml, Json, Toml, Hcl, Properties, Builtin };

struct Integer {
    std::int64_t value = 0;
    Format from = Format::Builtin;

    bool operator==(const Integer&) const = default;
};

struct Value;
struct Entry;
using List = std::vector<Value>;
// Key/value pairs in the order of the file; a key may occur more than once.
using Table = std::vector<Entry>;

struct Value {
    std::variant<std::monostate, bool, Integer, double, std::string, List, Table> data;

    bool IsNull() const { return std::holds_alternative<std::monostate>(data); }
    template <class T>
    const T* Get() const {
        return std::get_if<T>(&data);
    }
    bool operator==(const Value&) const;
};

struct Entry {
    std::string key;
    Value value;

    bool operator==(const Entry&) const;
};

// Why a file could not be read or parsed, as the text shown to the operator.
struct Failure {
    std::string message;
};

[[noreturn]] void throw_exception_from_error(const Failure& failure,
                                             const boost::source_location& location);

template <class T>
using Result = boost::system::result<T, Failure>;

}  // namespace config
