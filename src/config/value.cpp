/*
 * Compares value trees in depth, table order included, and turns the Failure of a Result into a
 * std::runtime_error when its missing value is demanded.
 */
#include "config/value.h"

#include <stdexcept>

namespace config {

bool Value::operator==(const Value& other) const {
    return data == other.data;
}

bool Entry::operator==(const Entry& other) const {
    return key == other.key && value == other.value;
}

void throw_exception_from_error(const Failure& failure, const boost::source_location&) {
    throw std::runtime_error(failure.message);
}

}  // namespace config
