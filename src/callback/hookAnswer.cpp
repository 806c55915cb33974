/*
 * Reads an HTTP answer piece by piece through Beast's parser, keeping little more than its status
 * and redirect target. Feed hands bytes to the current Parser, carries what it leaves over to the
 * next call in held_, and puts a fresh Parser in place after each interim answer. End settles an
 * answer whose body runs until the connection closes.
 */
#include "callback/hookAnswer.h"

#include <cstdint>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace callback {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {
// Whole answer head at most; the body may be of any size, as it is only skipped.
constexpr std::uint32_t headLimit = 300 * 1024;
}  // namespace

// Beast's parser without any storage: it keeps the status and the first Location and drops
// every body byte as it comes.
struct HookAnswer::Parser final : http::basic_parser<false> {
    explicit Parser(std::string& location) : location_(location) {
        header_limit(headLimit);
        body_limit(boost::none);
        eager(true);
    }

    int status = 0;

private:
    void on_request_impl(http::verb, string_view, string_view, int, error_code& ec) override {
        ec = http::error::bad_method;
    }
    void on_response_impl(int code, string_view, int, error_code& ec) override {
        status = code;
        ec = {};
    }
    void on_field_impl(http::field name, string_view, string_view value, error_code& ec) override {
        // The status line comes before the fields, so status is already set: a 302 stores its
        // first Location, a 200 none.
        if (name == http::field::location && status / 100 == 3 && !hasLocation_) {
            location_.assign(value.data(), value.size());
            hasLocation_ = true;
        }
        ec = {};
    }
    void on_header_impl(error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
        ec = {};
    }
    std::size_t on_body_impl(string_view body, error_code& ec) override {
        ec = {};
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override {
        // Chunk header 65,536 still passes; the next one sets an error, which Feed returns as Bad.
        ec = ++chunks_ > MaxAnswerChunks ? http::error::body_limit : error_code{};
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
        ec = {};
        return body.size();
    }
    void on_finish_impl(error_code& ec) override { ec = {}; }

    std::string& location_;
    bool hasLocation_ = false;
    std::size_t chunks_ = 0;
};

// location_ is declared after parser_ and not yet constructed here, so Parser's constructor may
// bind the reference but not use the string.
HookAnswer::HookAnswer() : parser_(std::make_unique<Parser>(location_)) {}
HookAnswer::~HookAnswer() = default;

HookAnswer::Progress HookAnswer::Feed(const char* data, std::size_t size) {
    if (size == 0) {
        return Progress::More;
    }
    started_ = true;
    // The parser takes a head only whole: bytes it left are kept and offered again with more.
    std::string_view in(data, size);
    if (!held_.empty()) {
        // From here the view points into held_, which must stay unchanged until the loop is done
        // with it.
        held_.append(data, size);
        in = held_;
    }
    std::size_t used = 0;
    for (;;) {
        if (used == in.size()) {
            held_.clear();
            return Progress::More;
        }
        error_code ec;
        const std::size_t n =
            parser_->put(boost::asio::buffer(in.data() + used, in.size() - used), ec);
        used += n;
        if (ec == http::error::need_more) {
            break;
        }
        if (ec) {
            return Progress::Bad;
        }
        if (parser_->is_done()) {
            const int status = parser_->status;
            if (status / 100 != 1) {
                // Bytes left after the final answer belong to no request, so a next answer read
                // here could not be matched to its post.
                reusable_ = parser_->keep_alive() && used == in.size();
                status_ = status;
                held_.clear();
                return Progress::Done;
            }
            if (status == 101 || ++interim_ > MaxInterimAnswers) {
                return Progress::Bad;  // no protocol was offered to switch to, or no end comes
            }
            location_.clear();
            parser_ = std::make_unique<Parser>(location_);  // an interim answer: the next follows
            continue;
        }
        // No error and no progress: another round with the same bytes would loop forever.
        if (n == 0) {
            break;
        }
    }
    if (held_.empty()) {
        // The caller's buffer is not kept, so the rest is copied: of "HTTP/1.1 20" all 11 bytes
        // wait for more.
        held_.assign(in.substr(used));
    } else {
        held_.erase(0, used);
    }
    return Progress::More;
}

HookAnswer::Progress HookAnswer::End() {
    // Fails on a cut-off head or chunk line, and when nothing followed an interim answer, since
    // its successor parser is still empty.
    if (!held_.empty() || !parser_->got_some()) {
        return Progress::Bad;
    }
    error_code ec;
    // Completes a body without a stated length; one short of its Content-Length gives an error
    // instead.
    parser_->put_eof(ec);
    if (ec || !parser_->is_done()) {
        return Progress::Bad;
    }
    status_ = parser_->status;
    reusable_ = false;
    return Progress::Done;
}

}  // namespace callback
