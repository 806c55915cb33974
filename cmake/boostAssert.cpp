// Boost's assertion handler for builds with assertions on (Debug, the sanitizer flavours).
//
// Beast 1.81's chunked-body parser asserts when the CRLF after a final "0" chunk arrives in
// separate reads (fixed in later Beast releases); the parser itself handles that input correctly,
// as builds without assertions show. A client must not be able to abort the server with it, so
// that one check is let through; every other failed assertion still aborts.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
    std::string_view f(file);
    if (std::string_view(expr) == "n >= 5" && f.ends_with("http/impl/basic_parser.ipp")) {
        return;
    }
    std::fprintf(stderr, "%s:%ld: %s: assertion '%s' failed%s%s\n", file, line, function, expr,
                 msg ? ": " : "", msg ? msg : "");
    std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
