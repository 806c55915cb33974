/*
 * Turns the endpoint's error numbers and WebSocket close codes into text. A single error category
 * supplies the fixed messages, and Category() hands it out so that an Errc can travel as an
 * ordinary boost error code. Close errors are worded separately, because their text depends on the
 * code and the reason received from the peer.
 */
#include "websocket/errors.h"

#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

namespace websocket {

namespace {

// Gives the Errc values their messages. The switch has no default, so a compiler that checks enum
// switches can point out an enumerator added without a text; a number outside the enum falls
// through to the last return.
class category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "websocket"; }

    std::string message(int ev) const override {
        switch (static_cast<Errc>(ev)) {
            case Errc::BadConnectionHeader:
                return "websocket: 'upgrade' token not found in 'Connection' header";
            case Errc::BadUpgradeHeader:
                return "websocket: 'websocket' token not found in 'Upgrade' header";
            case Errc::BadVersion:
                return "websocket: unsupported version: 13 not found in "
                       "'Sec-Websocket-Version' header";
            case Errc::MissingKey:
                return "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is "
                       "missing or blank";
            case Errc::UnreadBytes:
                return "websocket: client sent data before handshake is complete";
            case Errc::BadReservedBits:
                return "websocket: unexpected reserved bits";
            case Errc::ContinuationAfterFinal:
                return "websocket: continuation after final message frame";
            case Errc::UnknownOpcode:
                return "websocket: unknown opcode";
            case Errc::ControlTooLong:
                return "websocket: control frame length > 125";
            case Errc::ControlNotFinal:
                return "websocket: control frame not final";
            case Errc::MessageStartBeforeFinal:
                return "websocket: message start before final message frame";
            case Errc::BadMaskFlag:
                return "websocket: incorrect mask flag";
            case Errc::BadCloseCode:
                return "websocket: invalid close code";
            case Errc::BadCloseUtf8:
                return "websocket: invalid utf8 payload in close frame";
            case Errc::ReadLimit:
                return "websocket: read limit exceeded";
            case Errc::Closed:
                return "websocket: close";
            // This message and the next have no "websocket: " prefix because NetErrorText puts
            // them after the operation and the endpoints, as in "read tcp A->B: i/o timeout".
            case Errc::Timeout:
                return "i/o timeout";
            case Errc::ConnClosed:
                return "use of closed network connection";
            case Errc::WriteTimeout:
                return "websocket: write timeout";
            case Errc::CloseSent:
                return "websocket: close sent";
            case Errc::BadControlFrame:
                return "websocket: bad control frame";
            case Errc::BatchTooLarge:
                return "websocket: too many frames in one write";
        }
        return "websocket: unknown error";
    }
};

}  // namespace

const boost::system::error_category& Category() noexcept {
    // Boost tells categories without an id apart by their address, so there must be one instance
    // for error comparisons to work. As a function-local static it is built on first use, which is
    // thread-safe and does not depend on the initialization order of other files.
    static const category instance;
    return instance;
}

// The whole log text goes in as the exception's prefix, while the code stays available to a
// handler through code().
void throw_exception_from_error(const ReadError& e, const boost::source_location& loc) {
    boost::throw_exception(boost::system::system_error(e.code, e.text), loc);
}

// The views point at string literals and so stay valid for the whole run.
std::string_view CloseCodeName(int code) {
    switch (code) {
        case 1000:
            return "normal";
        case 1001:
            return "going away";
        case 1002:
            return "protocol error";
        case 1003:
            return "unsupported data";
        case 1005:
            return "no status";
        case 1006:
            return "abnormal closure";
        case 1007:
            return "invalid payload data";
        case 1008:
            return "policy violation";
        case 1009:
            return "message too big";
        case 1010:
            return "mandatory extension missing";
        case 1011:
            return "internal server error";
        case 1015:
            return "TLS handshake error";
        // Codes such as 1004, 1012 or 4000 land here; CloseErrorText takes the empty view as a
        // sign to leave out the parentheses.
        default:
            return {};
    }
}

// The name and the text are each added only when present: 1000 with "bye" gives "websocket: close
// 1000 (normal): bye", and 4000 with no text gives "websocket: close 4000".
std::string CloseErrorText(int code, std::string_view text) {
    std::string out = "websocket: close " + std::to_string(code);
    if (const auto name = CloseCodeName(code); !name.empty()) {
        out += " (";
        out += name;
        out += ')';
    }
    if (!text.empty()) {
        out += ": ";
        out += text;
    }
    return out;
}

}  // namespace websocket
