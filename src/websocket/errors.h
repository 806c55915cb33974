#pragma once

// The WebSocket endpoint's error codes and the texts of its read and close errors.

#include <string>
#include <string_view>
#include <type_traits>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace websocket {

using Error = boost::system::error_code;
template <class T>
using Result = boost::system::result<T>;

// Failures of the endpoint itself. Protocol errors carry a reason text of their own
// (ProtocolError, ReadError); the category's messages are the fixed ones.
enum class Errc {
    // Opening handshake refusals.
    BadConnectionHeader = 1,
    BadUpgradeHeader,
    BadVersion,
    MissingKey,
    // Accept: the client sent bytes before the answer.
    UnreadBytes,
    // Protocol errors found in a received frame.
    BadReservedBits,
    ContinuationAfterFinal,
    UnknownOpcode,
    ControlTooLong,
    ControlNotFinal,
    MessageStartBeforeFinal,
    BadMaskFlag,
    BadCloseCode,
    BadCloseUtf8,
    // The message being read is larger than the read limit.
    ReadLimit,
    // A close frame arrived, or the stream ended without one (close code 1006).
    Closed,
    // The read deadline passed.
    Timeout,
    // The connection was closed by Close().
    ConnClosed,
    // Writes.
    WriteTimeout,
    CloseSent,
    BadControlFrame,
    // More text frames in one write than Conn::MaxBatch.
    BatchTooLarge,
};

}  // namespace websocket

template <>
struct boost::system::is_error_code_enum<websocket::Errc> : std::true_type {};

namespace websocket {

const boost::system::error_category& Category() noexcept;

inline Error make_error_code(Errc e) noexcept {
    return {static_cast<int>(e), Category()};
}

// A failed read: the error to compare against, and the whole text for the log
// ("websocket: close 1000 (normal)", "read tcp 127.0.0.1:80->127.0.0.1:5000: i/o timeout").
struct ReadError {
    Error code;
    int closeCode = 0;  // the close code when code == Errc::Closed
    std::string text;
};

// Lets Result<T, ReadError>::value() throw; nothing here calls it.
[[noreturn]] void throw_exception_from_error(const ReadError& e, const boost::source_location& loc);

// The name of a close code ("normal" for 1000), empty for codes without one.
std::string_view CloseCodeName(int code);

// "websocket: close CODE[ (NAME)][: TEXT]".
std::string CloseErrorText(int code, std::string_view text);

}  // namespace websocket
