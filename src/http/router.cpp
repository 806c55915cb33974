/*
 * Keeps one tree of segments per method, which Add extends and Match walks depth-first, backing
 * out of a branch that ends without a route. Nodes only point at routes; routes_ owns them, each
 * in its own allocation, so what Add and Match return stays valid while more routes are added.
 */
#include "http/router.h"

#include <stdexcept>

#include "http/path.h"

namespace http {

struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::string paramName;
    std::unique_ptr<Node> param;
    const Route* route = nullptr;
};

Router::Router() = default;
Router::~Router() = default;

const Route& Router::Add(Route route) {
    auto& root = trees_[route.method];
    if (!root) {
        root = std::make_unique<Node>();
    }
    Node* node = root.get();
    for (std::string_view seg : SplitPath(route.pattern)) {
        if (seg.starts_with(':')) {
            std::string_view name = seg.substr(1);
            // After "/a/:id", the pattern "/a/:id/b" shares the parameter's node, while "/a/:name"
            // throws.
            if (name.empty() || (node->param && node->paramName != name)) {
                throw std::invalid_argument("http: conflicting parameter in route " + route.method +
                                            " " + route.pattern);
            }
            if (!node->param) {
                node->param = std::make_unique<Node>();
                node->paramName = name;
            }
            node = node->param.get();
            continue;
        }
        auto it = node->literals.find(seg);
        if (it == node->literals.end()) {
            it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
        }
        node = it->second.get();
    }
    if (node->route != nullptr) {
        throw std::invalid_argument("http: route registered twice: " + route.method + " " +
                                    route.pattern);
    }
    routes_.push_back(std::make_unique<Route>(std::move(route)));
    node->route = routes_.back().get();
    return *routes_.back();
}

const Route* Router::Match(std::string_view method, std::string_view cleanedPath,
                           Params& params) const {
    auto it = trees_.find(method);
    if (it == trees_.end()) {
        return nullptr;
    }
    params.clear();
    return matchNode(*it->second, SplitPath(cleanedPath), 0, params);
}

bool Router::HasMethod(std::string_view method) const {
    return trees_.contains(method);
}

// The parameter is tried only once the literal's whole subtree has failed: with "/a/b/d" and
// "/a/:x/c", the path "/a/b/c" enters b, finds no c, returns and matches with x = "b".
const Route* Router::matchNode(const Node& node, const Segments& segments, std::size_t i,
                               Params& params) {
    if (i == segments.size()) {
        // Null where longer patterns merely pass through; the caller then goes on to its parameter
        // branch.
        return node.route;
    }
    std::string_view seg = segments[i];
    auto it = node.literals.find(seg);
    if (it != node.literals.end()) {
        if (const Route* found = matchNode(*it->second, segments, i + 1, params)) {
            return found;
        }
    }
    if (node.param && !seg.empty()) {
        params.emplace_back(node.paramName, std::string(seg));
        if (const Route* found = matchNode(*node.param, segments, i + 1, params)) {
            return found;
        }
        // Undone on the way back, so a failed branch leaves no parameter behind.
        params.pop_back();
    }
    return nullptr;
}

}  // namespace http
