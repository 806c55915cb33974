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
    // As a route's handler: whether the engine reads the request's body before it runs. A
    // handler that reads none decides on the head alone; the body stays unread (see
    // Context::UnreadBody) and the connection closes after the answer, the body drained for a
    // moment and never kept.
    bool readsBody = true;
};

// Layers of one route, the handler last.
using Chain = std::vector<NamedHandler>;

}  // namespace http
