// The access-log and recovery layers.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>
#include <typeinfo>

#include <boost/system/system_error.hpp>
#include <cxxabi.h>
#include <unistd.h>

#include "http/accessLog.h"
#include "http/context.h"
#include "http/core.h"
#include "http/engine.h"
#include "http/output.h"
#include "text/ascii.h"

namespace http {
namespace {

// Runs the rest of the chain and hands back what it threw, if anything.
net::awaitable<std::exception_ptr> runRest(Context& ctx) {
    // A coroutine may not co_await inside a catch block, so the exception is turned into a value
    // that the calling layer can act on after the try has ended.
    try {
        co_await ctx.Next();
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

net::awaitable<void> accessLog(Context& ctx, int fd, bool colour, bool json) {
    // Latency is taken from the steady clock, which adjustments of the system time cannot distort;
    // the system clock serves only for the time shown. The path is copied before the chain runs,
    // so the line shows it as it stood on entry.
    auto start = std::chrono::steady_clock::now();
    std::string path = ctx.LogPath();
    // Without a recovery layer behind it the line is still written, then the fault goes on.
    std::exception_ptr fault = co_await runRest(ctx);
    // A fault takes precedence over a failed body: with both, the line is written and the fault
    // rethrown.
    if (ctx.BodyFailed() && !fault) {
        co_return;  // the engine refuses the request itself
    }
    AccessLogEntry entry;
    entry.latency = std::chrono::steady_clock::now() - start;
    entry.end = std::chrono::system_clock::now();
    entry.status = ctx.StatusCode();
    entry.clientIp =
        ClientIp(ctx.Header("X-Forwarded-For"), ctx.Header("X-Real-Ip"), ctx.RemoteIp());
    entry.method = ctx.Method();
    entry.path = std::move(path);
    entry.errors = ctx.Errors();
    WriteAll(fd, json ? FormatAccessJson(entry) : FormatAccessLine(entry, colour));
    if (fault) {
        std::rethrow_exception(fault);
    }
}

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence free as the deleter. If it fails, the
    // mangled name is used; normally "St13runtime_error" becomes "std::runtime_error".
    std::unique_ptr<char, decltype(&std::free)> plain(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

struct Fault {
    std::string type;
    std::string text;
    bool brokenConnection = false;
};

// Rethrows the fault to sort it by type. Both system_error handlers must stand before the
// std::exception one, which would otherwise catch them as well. Their brokenConnection flag is
// provisional until the text has been checked below.
Fault describe(const std::exception_ptr& fault) {
    Fault f;
    try {
        std::rethrow_exception(fault);
    } catch (const boost::system::system_error& e) {
        f = {demangle(typeid(e).name()), e.what(), true};
    } catch (const std::system_error& e) {
        f = {demangle(typeid(e).name()), e.what(), true};
    } catch (const std::exception& e) {
        f = {demangle(typeid(e).name()), e.what(), false};
    } catch (...) {
        // Reached for types outside std::exception; a thrown int, for example, is reported as type
        // "int" with the text "unknown fault".
        const std::type_info* type = abi::__cxa_current_exception_type();
        f = {type ? demangle(type->name()) : "unknown", "unknown fault", false};
    }
    if (f.brokenConnection) {
        // Only these two texts keep the flag: "write: Broken pipe" does once lower-cased,
        // "Operation canceled" clears it and is handled as an ordinary fault.
        const std::string lower = text::ToLower(f.text);
        f.brokenConnection = lower.find("broken pipe") != std::string::npos ||
                             lower.find("connection reset by peer") != std::string::npos;
    }
    return f;
}

net::awaitable<void> recovery(Context& ctx, int fd) {
    // The position is noted before the chain moves on and later passed to RunningHandlers, which
    // is asked for the trace before Abort or Write touch the context.
    std::ptrdiff_t outer = ctx.Position();
    std::exception_ptr fault = co_await runRest(ctx);
    if (!fault) {
        co_return;
    }
    std::vector<std::string> trace = ctx.RunningHandlers(outer);
    Fault f = describe(fault);
    auto now = std::chrono::system_clock::now();
    // The record is red from here to the reset code at its end, and is built as one string so that
    // it goes out in a single WriteAll.
    std::string record = "\n\n\x1b[31m" + FormatLocalTime(now, "%Y/%m/%d %H:%M:%S") + " ";
    if (f.brokenConnection) {
        record += f.text + "\n" + ctx.RequestHead();
    } else {
        record += "[Recovery] " + FormatLocalTime(now, "%Y/%m/%d - %H:%M:%S") +
                  " fault caught in a request handler:\n";
        if (ctx.Engine().mode == Mode::Debug) {
            record += ctx.RequestHead() + "\n";
        }
        record += f.text + "\ncall trace: " + f.type + " thrown\n";
        for (const std::string& name : trace) {
            record += "\tin " + name + "\n";
        }
    }
    record += "\x1b[0m";
    WriteAll(fd, record);

    // No answer is attempted on a broken connection; the error is only noted on the context and
    // the chain stopped.
    if (f.brokenConnection) {
        ctx.AddError(f.text);
        ctx.Abort();
        co_return;
    }
    ctx.Status(500);
    ctx.Abort();
    // An answer already begun cannot be replaced, so the empty 500 is sent only if nothing has
    // been written.
    if (!ctx.Written()) {
        try {
            co_await ctx.Write({});
        } catch (const std::exception&) {
            // The connection is gone; the engine closes it.
        }
    }
}

}  // namespace

NamedHandler Engine::AccessLogLayer() const {
    int fd = core_->outFd;
    bool json = core_->jsonLines;
    const char* term = std::getenv("TERM");
    // An unset TERM does not prevent colour; only "dumb", a descriptor that is no terminal, or
    // JSON output does.
    bool colour =
        !json && ::isatty(fd) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
    // The lambda is no coroutine itself: it passes its captures by value, so the running accessLog
    // does not refer back to the closure or the engine.
    return {"http.AccessLogLayer",
            [fd, colour, json](Context& ctx) { return accessLog(ctx, fd, colour, json); }};
}

NamedHandler Engine::RecoveryLayer() const {
    int fd = core_->errFd;
    return {"http.RecoveryLayer", [fd](Context& ctx) { return recovery(ctx, fd); }};
}

}  // namespace http
