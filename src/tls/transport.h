#pragma once

// One connection's byte stream as its reads and writes see it: the socket alone, or the TLS
// session on it. Every read, write and close of a connection that may carry TLS goes through
// this one type, so its callers never branch on the session. A plain connection makes exactly
// the system calls it makes without TLS support (one recv per read, one send or sendmsg per
// write, with the caller's flags); a TLS one goes through its session, which works on the same
// descriptor, so the readiness waits stay the socket's own.
//
// A view of two things its owner keeps, the socket and the session (null on a plain
// connection): made where it is used, two pointers, no virtual call. Runs on the connection's
// loop, as its owner does.

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "tls/session.h"

namespace tls {

class Transport {
public:
    using Error = boost::system::error_code;

    Transport(boost::asio::ip::tcp::socket& socket, ssl_st* session) noexcept
        : socket_(socket), session_(session) {}

    bool Secure() const { return session_ != nullptr; }

    // One read that does not wait. Fails with would_block when nothing can be read now; WANT
    // then says which readiness to wait for (a TLS session may have to write first).
    std::size_t ReadSome(void* data, std::size_t size, Error& ec, Want& want);
    // One write that does not wait, of what the connection takes now of BUFFERS; FLAGS go to a
    // plain socket's send (MSG_MORE). Through TLS the buffers are copied into one buffer of at
    // most a record's plaintext, so a batch of small frames leaves in one record and one system
    // call. Fails with would_block as ReadSome does.
    std::size_t WriteSome(std::span<const boost::asio::const_buffer> buffers, Error& ec, Want& want,
                          int flags = 0);
    // The same for one contiguous buffer, written as it is (a retry passes the same bytes again
    // from the first one not counted).
    std::size_t WriteSome(std::string_view data, Error& ec, Want& want);
    // Tells a TLS peer that nothing more comes (close_notify, if the socket takes it now);
    // nothing on a plain connection. The FIN is the caller's.
    void CloseNotify();
    // Plaintext the session has decrypted and nobody has read yet; never on a plain connection.
    bool Pending() const;

    // The socket wait that WANT asks for.
    static boost::asio::socket_base::wait_type WaitFor(Want want) {
        return want == Want::Write ? boost::asio::socket_base::wait_write
                                   : boost::asio::socket_base::wait_read;
    }

private:
    boost::asio::ip::tcp::socket& socket_;
    ssl_st* session_;
};

}  // namespace tls
