#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace http {

// A connection taken over from the engine. The socket keeps its executor, the loop the
// connection lives on; leftover holds the bytes the engine had read beyond the request; local
// and remote are the connection's endpoints as the engine learnt them when it accepted it.
struct TakenConnection {
    boost::asio::ip::tcp::socket socket;
    std::string leftover;
    boost::asio::ip::tcp::endpoint local, remote;
};

}  // namespace http
