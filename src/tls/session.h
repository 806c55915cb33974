#pragma once

// TLS on the listener's connections: the server context made once at start-up from a
// certificate chain and a key, and the non-blocking steps a connection takes with its session.
// A session works straight on the connection's descriptor (OpenSSL's socket BIO), so the
// readiness waits stay the socket's own. Connections read and write through tls::Transport
// (tls/transport.h), which hands a plain connection's calls straight to its socket.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

struct ssl_st;
struct ssl_ctx_st;

namespace tls {

struct SessionFree {
    void operator()(ssl_st* ssl) const;
};
// One connection's session; null for a plain connection.
using Session = std::unique_ptr<ssl_st, SessionFree>;

struct ContextFree {
    void operator()(ssl_ctx_st* ctx) const;
};
using Context = std::shared_ptr<ssl_ctx_st>;

// The server context: TLS 1.2 and later, the certificate chain read from CERTIFICATEFILE and
// the private key from KEYPEM (its PEM text), sessions that give their buffers back while
// idle. On failure gives an empty context and sets error to a message that starts with the
// setting at fault and never holds key material.
Context MakeContext(const std::string& certificateFile, std::string_view keyPem,
                    std::string& error);

// A server session on the socket's descriptor, in the accepting state.
Session NewSession(ssl_ctx_st* ctx, int fd);

// What a step that could not finish waits for.
enum class Want { Nothing, Read, Write };

struct Step {
    std::size_t bytes = 0;
    Want want = Want::Nothing;  // not Nothing: retry once the socket is ready so
};

// One non-blocking step each. ec is set on failure: eof for the peer's close (with or
// without close_notify), the descriptor's errno, or the TLS error.
Step Handshake(ssl_st* ssl, boost::system::error_code& ec);
Step Read(ssl_st* ssl, void* data, std::size_t size, boost::system::error_code& ec);
// Partial writes are on: bytes counts the plaintext taken, record by record. A retry after a
// wait passes the same bytes again from the first one not counted (the buffer may move).
Step Write(ssl_st* ssl, const void* data, std::size_t size, boost::system::error_code& ec);
// Sends close_notify if the socket takes it now; nothing is waited for.
void CloseNotify(ssl_st* ssl);
// Plaintext already decrypted and not read yet.
bool Pending(ssl_st* ssl);

// Waits until the socket can give what WANT asks (read or write readiness).
boost::asio::awaitable<boost::system::error_code> Wait(boost::asio::ip::tcp::socket& socket,
                                                       Want want);

}  // namespace tls
