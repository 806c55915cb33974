#pragma once

// Layers and handlers: what a route's chain is made of, each with the name it shows.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace http {

namespace net = boost::asio;

class Context;

// A layer or a handler: receives the request context and answers through it.
using Handler = std::function<net::awaitable<void>(Context&)>;

// A handler with the name shown in the debug route lines and in recovery call traces,
// e.g. "controllers.PrepareChannel".
struct NamedHandler {
    std::string name;
    Handler fn;
};

// Layers of one route, the handler last.
using Chain = std::vector<NamedHandler>;

}  // namespace http
