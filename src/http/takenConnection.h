#pragma once

// A TCP connection the engine hands over to a new owner, such as a WebSocket endpoint.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "tls/session.h"

namespace http {

// A connection taken over from the engine. The socket keeps its executor, the loop the
// connection lives on; leftover holds the bytes the engine had read beyond the request; local and
// remote are the connection's two ends as the engine learnt them, so the new owner need not ask
// the socket again; tls is the connection's TLS session, null on a plain connection.
struct TakenConnection {
    boost::asio::ip::tcp::socket socket;
    std::string leftover;
    boost::asio::ip::tcp::endpoint local, remote;
    tls::Session tls;
};

}  // namespace http
