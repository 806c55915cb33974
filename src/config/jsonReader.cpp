/*
 * Turns JSON text into a table by letting Boost.JSON's push parser drive a handler that grows the
 * value tree. An opening bracket pushes a frame, finished values go into the frame on top, and a
 * closing bracket pops its frame and hands the container to the parent. The entry point then
 * refuses trailing text and a top level that is not an object.
 */
#include <charconv>
#include <limits>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

#include "config/readers.h"
#include "config/text.h"

namespace config {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds the value tree from the parser's events, keeping members in order, duplicates and
// letter-case variants included.
class Builder {
public:
    // The parser reads these four limits from its handler; the largest size_t leaves the sizes
    // unbounded.
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) {
        stack_.push_back({Value{List{}}, {}});
        return true;
    }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    bool on_object_begin(error_code&) {
        stack_.push_back({Value{Table{}}, {}});
        return true;
    }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    // A long string can arrive in pieces, so they collect in part_ until on_string brings the last
    // one. Keys and numbers share that buffer, so a finished token must leave it empty for the
    // next.
    bool on_string_part(string_view s, std::size_t, error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        part_.append(s.data(), s.size());
        add(Value{std::move(part_)});
        part_.clear();
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        part_.append(s.data(), s.size());
        // The key waits in its own frame while the value is built. In {"a":{"b":1}} the key a
        // stays in the outer frame until the inner table closes.
        stack_.back().key = std::move(part_);
        part_.clear();
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, string_view s, error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, string_view s, error_code&) { return number(s); }
    bool on_double(double, string_view s, error_code&) { return number(s); }
    bool on_bool(bool b, error_code&) {
        add(Value{b});
        return true;
    }
    bool on_null(error_code&) {
        add(Value{});
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

    Value& Root() { return root_; }

private:
    struct Frame {
        Value value;
        std::string key;
    };

    // Every number becomes a double, read again from its text so that it is rounded
    // correctly whatever the parser computed.
    bool number(string_view last) {
        part_.append(last.data(), last.size());
        double value = 0;
        const auto [end, ec] = std::from_chars(part_.data(), part_.data() + part_.size(), value);
        // from_chars leaves value untouched when the number is out of range, so the sign of the
        // exponent decides: -1e999 becomes minus infinity and -1e-999 becomes -0.0. A JSON
        // exponent has a sign or digit after the e, so e + 1 is inside the text.
        if (ec == std::errc::result_out_of_range) {
            const auto e = part_.find_first_of("eE");
            const bool tiny = e != std::string::npos && part_[e + 1] == '-';
            const double sign = part_[0] == '-' ? -1.0 : 1.0;
            value = tiny ? sign * 0.0 : sign * std::numeric_limits<double>::infinity();
        }
        part_.clear();
        add(Value{value});
        return true;
    }

    bool close() {
        // The frame must be gone before add runs, because add stores into whatever is then on top:
        // the parent, or root_ once the stack is empty.
        Value done = std::move(stack_.back().value);
        stack_.pop_back();
        add(std::move(done));
        return true;
    }

    void add(Value value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return;
        }
        Frame& top = stack_.back();
        if (auto* list = std::get_if<List>(&top.value.data)) {
            list->push_back(std::move(value));
        } else {
            std::get<Table>(top.value.data).push_back({std::move(top.key), std::move(value)});
            top.key.clear();
        }
    }

    std::vector<Frame> stack_;
    std::string part_;
    Value root_;
};

}  // namespace

Result<Table> ParseJson(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = 512;
    boost::json::basic_parser<Builder> parser(options);
    error_code ec;
    // The false says that no more input follows, so a document cut short is an error. Parsing
    // stops after the first complete value, which leaves the x of "{} x" to the check for extra
    // data.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && text.find_first_not_of(" \t\r\n", used) != std::string_view::npos) {
        ec = boost::json::error::extra_data;
    }
    if (ec) {
        return Failure{ec.message() + " at " + PositionText(text, used)};
    }
    auto* table = std::get_if<Table>(&parser.handler().Root().data);
    if (table == nullptr) {
        return Failure{"the top level is not an object of keys"};
    }
    return std::move(*table);
}

}  // namespace config
