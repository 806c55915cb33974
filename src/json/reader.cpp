#include "json/reader.h"

#include <limits>

#include <boost/json/basic_parser_impl.hpp>

namespace json {

namespace {

namespace bj = boost::json;

// Collects the top-level value and, for an object, its direct members. Anything nested deeper
// is only counted so the parser can skip it.
class ShallowHandler {
public:
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

    Document doc;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) {
        begin(Kind::Array);
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        --depth_;
        return true;
    }
    bool on_object_begin(bj::error_code&) {
        begin(Kind::Object);
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
        }
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        if (depth_ == 1) {
            key_.append(s.data(), s.size());
        }
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (Value* v = slot()) {
            v->Text.append(s.data(), s.size());
        }
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        if (Value* v = scalar(Kind::String)) {
            v->Text.append(s.data(), s.size());
        }
        return true;
    }

    bool on_number_part(bj::string_view s, bj::error_code&) {
        if (Value* v = slot()) {
            v->Text.append(s.data(), s.size());
        }
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
        if (Value* v = scalar(Kind::Number)) {
            v->Text.append(s.data(), s.size());
            v->Int = i;
        }
        return true;
    }
    bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
    bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }

    bool on_bool(bool b, bj::error_code&) {
        if (Value* v = scalar(Kind::Bool)) {
            v->Bool = b;
        }
        return true;
    }
    bool on_null(bj::error_code&) {
        scalar(Kind::Null);
        return true;
    }

    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // The value being filled: the top-level one, or the current member of the top-level
    // object; nothing inside nested values. A string or number arriving in parts lands in the
    // same slot, opened by its first part.
    Value* slot() {
        if (depth_ == 0) {
            return &doc.Top;
        }
        if (depth_ == 1 && doc.Top.Type == Kind::Object) {
            if (!memberOpen_) {
                doc.Members.push_back(Member{std::move(key_), {}});
                key_.clear();
                memberOpen_ = true;
            }
            return &doc.Members.back().Val;
        }
        return nullptr;
    }

    // Completes a value of kind `k` at the current level and returns its slot to fill.
    Value* scalar(Kind k) {
        Value* v = slot();
        if (v != nullptr) {
            v->Type = k;
        }
        memberOpen_ = false;
        return v;
    }

    bool number(bj::string_view s) {
        if (Value* v = scalar(Kind::Number)) {
            v->Text.append(s.data(), s.size());
        }
        return true;
    }

    void begin(Kind k) {
        scalar(k);
        ++depth_;
    }

    std::size_t depth_ = 0;
    std::string key_;
    bool memberOpen_ = false;
};

}  // namespace

std::optional<Document> ReadFirstValue(std::string_view text) {
    bj::parse_options opt;
    opt.max_depth = MaxDepth;
    opt.allow_invalid_utf8 = true;
    bj::basic_parser<ShallowHandler> parser(opt);
    bj::error_code ec;
    // more = false: the text is complete, so a number at its very end is finished. The parser
    // stops after the first value and reports no error for what follows.
    parser.write_some(false, text.data(), text.size(), ec);
    if (ec || !parser.done()) {
        return std::nullopt;
    }
    return std::move(parser.handler().doc);
}

}  // namespace json
