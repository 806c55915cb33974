/*
 * Gives a connection one way to read and write with or without TLS: a null session_ sends calls to
 * the socket, any other goes through the session steps. A call that cannot proceed fails with a
 * would-block error and sets want to the readiness to await. Under TLS that may be the opposite
 * direction, such as a read that must first write.
 */
#include "tls/transport.h"

#include <array>
#include <cstdint>

namespace tls {

namespace net = boost::asio;

namespace {

bool wouldBlock(const Transport::Error& ec) {
    return ec == net::error::would_block || ec == net::error::try_again;
}

// A step that has to wait fails with would_block, as the plain socket's calls do.
std::size_t outcome(const Step& step, Transport::Error& ec, Want& want) {
    want = step.want;
    if (!ec && step.want != Want::Nothing) {
        ec = net::error::would_block;
    }
    return step.bytes;
}

}  // namespace

std::size_t Transport::ReadSome(void* data, std::size_t size, Error& ec, Want& want) {
    if (session_ != nullptr) {
        // outcome takes ec by reference, so it sees what Read stored there.
        return outcome(Read(session_, data, size, ec), ec, want);
    }
    const std::size_t n = socket_.read_some(net::buffer(data, size), ec);
    want = wouldBlock(ec) ? Want::Read : Want::Nothing;
    return n;
}

std::size_t Transport::WriteSome(std::span<const net::const_buffer> buffers, Error& ec, Want& want,
                                 int flags) {
    if (session_ != nullptr) {
        constexpr std::size_t recordPlaintext = 16 * 1024;
        thread_local std::array<std::uint8_t, recordPlaintext> flat;
        // OpenSSL takes one contiguous block, so the buffers are joined, up to one record per
        // call: of 20000 bytes, 16384 go in and 3616 are left for the caller's next call. The
        // array is shared by the thread's sessions, which works because nothing suspends between
        // copy and write.
        const std::size_t size = net::buffer_copy(net::buffer(flat), buffers);
        return outcome(Write(session_, flat.data(), size, ec), ec, want);
    }
    const std::size_t n = socket_.send(buffers, flags, ec);
    want = wouldBlock(ec) ? Want::Write : Want::Nothing;
    return n;
}

std::size_t Transport::WriteSome(std::string_view data, Error& ec, Want& want) {
    if (session_ != nullptr) {
        return outcome(Write(session_, data.data(), data.size(), ec), ec, want);
    }
    const std::size_t n = socket_.write_some(net::buffer(data), ec);
    want = wouldBlock(ec) ? Want::Write : Want::Nothing;
    return n;
}

void Transport::CloseNotify() {
    if (session_ != nullptr) {
        tls::CloseNotify(session_);
    }
}

bool Transport::Pending() const {
    return session_ != nullptr && tls::Pending(session_);
}

}  // namespace tls
