#pragma once

// The route table: the routes of each method in a tree of path segments.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "http/path.h"

namespace http {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Route {
    std::string method;
    std::string pattern;  // absolute, e.g. "/channel/show/:publisherToken"
    Chain chain;          // layers, the handler last
};

// Route table: per method, a tree of path segments. Literal segments are compared exactly and
// win over a parameter at the same place; a parameter matches one non-empty segment.
// Written only during set-up, read by any number of request workers afterwards.
class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Throws std::invalid_argument for a route registered twice or for two parameter names
    // at the same place.
    const Route& Add(Route route);

    // The route of this method matching the cleaned path, its parameters put in params.
    const Route* Match(std::string_view method, std::string_view cleanedPath, Params& params) const;

    bool HasMethod(std::string_view method) const;

private:
    struct Node;
    static const Route* matchNode(const Node& node, const Segments& segments, std::size_t i,
                                  Params& params);

    std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
    std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace http
