/*
 * Holds one request and the answer being prepared for it: lookups read the parsed request, while
 * the status and headers are collected in memory for the code that sends them. Matching sets the
 * chain through route or fallback, and the functions that describe the request for logs build on
 * that choice. Masking runs from maskedPath through Core::MaskTokens to MaskPath, with the matched
 * route's pattern or, without one, with all registered patterns in turn. Many lookups return views
 * into the context's own strings, so they must not outlive it.
 */
#include "http/context.h"

#include <algorithm>
#include <chrono>

#include "http/accessLog.h"
#include "http/core.h"
#include "http/output.h"
#include "http/path.h"
#include "http/query.h"
#include "logger/logger.h"
#include "text/ascii.h"

namespace http {
namespace {

using text::EqualFold;

}  // namespace

namespace detail {

void Core::DebugTo(int fd, std::string_view text) const {
    if (mode != Mode::Debug) {
        return;
    }
    // The debug prefix belongs to the text form only. In both forms the line feed is added for the
    // caller and the whole line goes out in one WriteAll call.
    if (jsonLines) {
        WriteAll(fd, FormatDebugJson(std::chrono::system_clock::now(), text));
        return;
    }
    std::string line(DebugPrefix);
    line += text;
    line += '\n';
    WriteAll(fd, line);
}

std::optional<std::string> Core::MaskTokens(std::string_view cleanedPath,
                                            const Route* matched) const {
    // A matched route decides alone: if its pattern masks nothing, the other patterns are not
    // tried.
    if (matched != nullptr) {
        return MaskPath(cleanedPath, matched->pattern, maskedParams);
    }
    // Patterns are tried in the order they were registered, and the first that masks something
    // wins.
    for (const std::string& pattern : patterns) {
        if (auto masked = MaskPath(cleanedPath, pattern, maskedParams)) {
            return masked;
        }
    }
    return std::nullopt;
}

}  // namespace detail

// The request is moved in, but core and conn are only referred to and must outlive the context.
Context::Context(const detail::Core& core, detail::Connection* conn, Request request)
    : core_(core), conn_(conn), req_(std::move(request)) {}

// A missing header and one with an empty value look the same here; HeaderValues tells them apart,
// with an empty list against a list holding an empty view.
std::string_view Context::Header(std::string_view name) const {
    for (const auto& [key, value] : req_.headers) {
        if (EqualFold(key, name)) {
            return value;
        }
    }
    return {};
}

std::vector<std::string_view> Context::HeaderValues(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : req_.headers) {
        if (EqualFold(key, name)) {
            values.push_back(value);
        }
    }
    return values;
}

// Unlike header names, parameter names are compared with case.
std::string_view Context::Param(std::string_view name) const {
    for (const auto& [key, value] : params_) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

std::string Context::Query(std::string_view name, std::string_view def) const {
    std::optional<std::string> value = QueryValue(req_.rawQuery, name);
    return value ? std::move(*value) : std::string(def);
}

void Context::Status(int code) {
    // Tested before written_, so repeating the status already sent gives no warning.
    if (code <= 0 || code == status_) {
        return;
    }
    if (written_) {
        core_.Debug("[WARNING] Headers were already written. Wanted to override status code " +
                    std::to_string(status_) + " with " + std::to_string(code));
    }
    status_ = code;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
    auto same = [&](const auto& h) { return EqualFold(h.first, name); };
    // The old entry goes before the new text is copied, so name and value must not be views
    // obtained from ResponseHeader.
    std::erase_if(responseHeaders_, same);
    if (value.empty()) {
        return;
    }
    // A line break in a name or value would start a header of its own.
    auto flat = [](std::string_view text) {
        // Each break becomes a blank and the length stays: "a\r\nb" turns into "a", two blanks and
        // "b".
        std::string out(text);
        std::replace_if(
            out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
        return out;
    };
    responseHeaders_.emplace_back(flat(name), flat(value));
}

std::string_view Context::ResponseHeader(std::string_view name) const {
    for (const auto& [key, value] : responseHeaders_) {
        if (EqualFold(key, name)) {
            return value;
        }
    }
    return {};
}

// matched must not be null. chain_ points into the route, so the route must stay in place while
// the request runs.
void Context::route(const Route* matched, Params params) {
    route_ = matched;
    chain_ = &matched->chain;
    params_ = std::move(params);
}

// Leaves route_ alone; while that is null, masking searches all patterns.
void Context::fallback(const Chain* chain) {
    chain_ = chain;
}

std::optional<std::string> Context::maskedPath() const {
    // Before matching there is no cleaned path yet, so it is worked out here and tokens are masked
    // in that case too.
    if (cleaned_.empty()) {
        return core_.MaskTokens(CleanPath(req_.path), route_);
    }
    return core_.MaskTokens(cleaned_, route_);
}

std::string Context::LogPath() const {
    std::optional<std::string> masked = maskedPath();
    std::string path = masked ? std::move(*masked) : req_.path;
    if (!req_.rawQuery.empty()) {
        path += '?';
        path += req_.rawQuery;
    }
    // Escaped last, over path and query together, because percent-decoding can have put control
    // characters into the path.
    return logger::EscapeText(path);
}

std::string Context::RequestHead() const {
    std::string target = req_.target;
    if (std::optional<std::string> masked = maskedPath()) {
        // The masked path is in decoded form and has to be encoded again to stand in a request
        // line. When nothing is masked, the target stays exactly as received.
        target = EscapePath(*masked);
        if (!req_.rawQuery.empty()) {
            target += '?';
            target += req_.rawQuery;
        }
    }
    // The version is held as two digits: 11 gives 11 / 10 = 1 and 11 % 10 = 1, so "HTTP/1.1".
    std::string head = req_.method + " " + target + " HTTP/" + std::to_string(req_.version / 10) +
                       "." + std::to_string(req_.version % 10) + "\r\n";
    for (const auto& [key, value] : req_.headers) {
        head += key;
        head += ": ";
        head += EqualFold(key, "Authorization") ? std::string_view("*") : std::string_view(value);
        head += "\r\n";
    }
    return head;
}

std::vector<std::string> Context::RunningHandlers(std::ptrdiff_t outer) const {
    std::vector<std::string> names;
    if (chain_ == nullptr || chain_->empty()) {
        return names;
    }
    std::ptrdiff_t last = static_cast<std::ptrdiff_t>(chain_->size()) - 1;
    // index_ can lie past the end, for instance after Abort, and is then cut to the last position.
    // Before the first layer it is -1 and the loop does not run, which is why the positions are
    // signed. With four entries, index_ 2 and outer 1, the names at 2 and 1 are returned.
    for (std::ptrdiff_t i = std::min(index_, last); i >= std::max<std::ptrdiff_t>(outer, 0); --i) {
        names.push_back((*chain_)[static_cast<std::size_t>(i)].name);
    }
    return names;
}

}  // namespace http
