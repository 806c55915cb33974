/*
 * Wraps OpenSSL for server connections: MakeContext builds the shared context, NewSession ties a
 * session to a descriptor, and Handshake, Read and Write each make one attempt. stepOutcome turns
 * an attempt into a byte count, a readiness to wait for, or an error. OpenSSL's error queue
 * belongs to the thread, not the session, so it is emptied before each attempt; otherwise one
 * connection's leftovers could be taken for another's failure. When a step wants readiness, the
 * caller awaits Wait and repeats the step.
 */
#include "tls/session.h"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace tls {

namespace net = boost::asio;
using boost::system::error_code;

void SessionFree::operator()(ssl_st* ssl) const {
    SSL_free(ssl);
}

void ContextFree::operator()(ssl_ctx_st* ctx) const {
    SSL_CTX_free(ctx);
}

namespace {

// The reason of the oldest error OpenSSL queued, or FALLBACK.
std::string openSslReason(std::string_view fallback) {
    // The code is a plain number, so its reason can still be looked up after the queue is emptied.
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (code == 0) {
        return std::string(fallback);
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// Must run right after the OpenSSL call on the same thread, since SSL_get_error also reads that
// thread's error queue and errno must still be the one the call left.
Step stepOutcome(ssl_st* ssl, int result, std::size_t bytes, error_code& ec) {
    if (result == 1) {
        ec = {};
        return {bytes, Want::Nothing};
    }
    const int saved = errno;
    switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ:
            ec = {};
            return {0, Want::Read};
        case SSL_ERROR_WANT_WRITE:
            ec = {};
            return {0, Want::Write};
        case SSL_ERROR_ZERO_RETURN:
            ec = net::error::eof;
            return {};
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            // With no errno to report, the failure is passed on as end of stream.
            ec = saved != 0 ? error_code(saved, boost::system::system_category())
                            : error_code(net::error::eof);
            return {};
        default: {
            const unsigned long code = ERR_get_error();
            ERR_clear_error();
            // A peer that ends the connection without close_notify.
            if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                // OpenSSL reports this as a protocol error; as eof it reaches callers the same way
                // as a proper close_notify.
                ec = net::error::eof;
            } else {
                ec = error_code(static_cast<int>(code), net::error::get_ssl_category());
            }
            return {};
        }
    }
}

}  // namespace

Context MakeContext(const std::string& certificateFile, std::string_view keyPem,
                    std::string& error) {
    ERR_clear_error();
    Context ctx(SSL_CTX_new(TLS_server_method()), ContextFree{});
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        error = "tlsCertificateFile: cannot make a TLS context: " + openSslReason("unknown error");
        return {};
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                       SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Without the moving-buffer mode, OpenSSL rejects a retried write that comes from another
    // address, even when the bytes are the same.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                    SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certificateFile.c_str()) != 1) {
        error = "tlsCertificateFile: cannot read a certificate from " + certificateFile + ": " +
                openSslReason("no certificate");
        return {};
    }
    // The BIO reads keyPem's memory in place, without a copy, and is freed before the caller can
    // let go of that text.
    BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (key == nullptr) {
        ERR_clear_error();
        error = "tlsKeyFile: the file holds no private key in PEM form";
        return {};
    }
    const int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
    // On success the context holds its own reference to the key, so this one is released either
    // way.
    EVP_PKEY_free(key);
    // The certificate has to be loaded before this point, because the key is checked against it.
    if (used != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        ERR_clear_error();
        error = "tlsKeyFile: the key does not match the certificate in tlsCertificateFile";
        return {};
    }
    return ctx;
}

Session NewSession(ssl_ctx_st* ctx, int fd) {
    Session ssl(SSL_new(ctx));
    // SSL_set_fd does not take ownership: freeing the session leaves the descriptor open for the
    // socket to close.
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1) {
        SSL_set_accept_state(ssl.get());
        return ssl;
    }
    ERR_clear_error();
    return {};
}

Step Handshake(ssl_st* ssl, error_code& ec) {
    ERR_clear_error();
    return stepOutcome(ssl, SSL_do_handshake(ssl), 0, ec);
}

Step Read(ssl_st* ssl, void* data, std::size_t size, error_code& ec) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl, data, size, &n);
    return stepOutcome(ssl, r, n, ec);
}

Step Write(ssl_st* ssl, const void* data, std::size_t size, error_code& ec) {
    ERR_clear_error();
    std::size_t n = 0;
    // Success may cover only the first record: of 40000 bytes, n can be 16384, and the caller goes
    // on from there.
    const int r = SSL_write_ex(ssl, data, size, &n);
    return stepOutcome(ssl, r, n, ec);
}

void CloseNotify(ssl_st* ssl) {
    // OpenSSL treats a shutdown during the handshake as an error, so an unfinished session gets no
    // close_notify.
    if (SSL_is_init_finished(ssl) == 1) {
        (void)SSL_shutdown(ssl);
    }
    ERR_clear_error();
}

bool Pending(ssl_st* ssl) {
    // These bytes have already left the socket, so its readiness no longer announces them; they
    // must be read before waiting.
    return SSL_pending(ssl) > 0;
}

net::awaitable<error_code> Wait(net::ip::tcp::socket& socket, Want want) {
    // as_tuple returns the error as a value, so a failed or cancelled wait does not throw.
    auto [ec] = co_await socket.async_wait(
        want == Want::Write ? net::socket_base::wait_write : net::socket_base::wait_read,
        net::as_tuple(net::use_awaitable));
    co_return ec;
}

}  // namespace tls
