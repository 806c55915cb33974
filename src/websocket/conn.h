#pragma once

// The end of the opening handshake on a connection taken over from the HTTP engine, and the
// text of a connection's network errors.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "websocket/errors.h"

struct ssl_st;

namespace websocket {

namespace net = boost::asio;

// Takes the connection over after a successful CheckHandshake. `leftover` holds the bytes the
// HTTP parser read past the request: when there are any, the connection is closed without an
// answer and the call fails. Otherwise writes the 101 answer, which must be on its way by
// DEADLINE: a write that fails, or is not done by then (Errc::WriteTimeout), closes the
// connection and fails. On a TLS connection (SESSION not null) the answer goes through the session,
// and decrypted bytes it holds count as leftover.
net::awaitable<Error> Accept(net::ip::tcp::socket& socket, std::string leftover,
                             std::string acceptKey, std::chrono::steady_clock::time_point deadline,
                             ssl_st* session = nullptr);

// "read tcp 127.0.0.1:80->127.0.0.1:5000: i/o timeout": the operation, the endpoints and the
// reason of a network error; the endpoint's own errors other than the timeout and the closed
// connection give their message alone.
std::string NetErrorText(std::string_view op, Error ec, const net::ip::tcp::endpoint& local,
                         const net::ip::tcp::endpoint& remote);

}  // namespace websocket
