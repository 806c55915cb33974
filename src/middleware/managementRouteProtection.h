#pragma once

// The protection layer of the management routes: a request is admitted only when its Host value
// is in the allowed list and its TCP peer is one of the allowed addresses.

#include <cstdint>
#include <string>
#include <vector>

#include "helpers/helpers.h"
#include "http/handler.h"

namespace middleware {

// The list and addresses the layer admits, built once at set-up.
struct AllowedHosts {
    std::vector<std::string> entries;           // per name: address, name, address:port, name:port
    std::vector<helpers::IpAddress> addresses;  // the address entries, as IP addresses
};

// Resolves each configured name (a name that does not resolve is skipped) and builds the list.
AllowedHosts BuildAllowedHosts(const std::vector<std::string>& hostnames, std::int64_t port);

// Builds the layer from the allowedHostnames setting and the port the server listens on,
// logging the whole list at DEBUG.
http::NamedHandler NewManagementRouteProtection(const std::vector<std::string>& allowedHostnames,
                                                std::int64_t port);

}  // namespace middleware
