#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace http {

// A connection taken over from the engine. The socket keeps its executor, the loop the
// connection lives on; leftover holds the bytes the engine had read beyond the request.
struct TakenConnection {
    boost::asio::ip::tcp::socket socket;
    std::string leftover;
};

}  // namespace http
