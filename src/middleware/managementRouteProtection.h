#pragma once

// The protection layer of the management routes. It holds up to two checks, each switched on
// at set-up: the allow-list (a request is admitted only when its Host value is in the allowed
// list and its TCP peer is one of the allowed addresses) and the management key (a request is
// admitted only when it carries "Authorization: Bearer KEY"). With both on, both must pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// What the allow-list is built from: the allowedHostnames setting and the port the server
// listens on.
struct HostCheck {
    std::vector<std::string> allowedHostnames;
    std::int64_t port = 0;
};

// Whether PRESENTED and KEY are the same bytes. The time taken depends on PRESENTED's length
// alone, never on KEY's bytes or length, so a client cannot find the key byte by byte.
bool SameKey(std::string_view presented, std::string_view key);

// Whether an Authorization value carries KEY: the scheme Bearer (letter case free), one or
// more spaces, then exactly the key.
bool CarriesKey(std::string_view authorization, std::string_view key);

// Builds the layer. HOSTS, when given, switches the allow-list on: its names are resolved now
// and the whole list is logged at DEBUG. A non-empty MANAGEMENTKEY switches the key check on;
// the key is never logged.
http::NamedHandler NewManagementRouteProtection(const std::optional<HostCheck>& hosts,
                                                std::string managementKey);

// The layer with the allow-list alone.
http::NamedHandler NewManagementRouteProtection(const std::vector<std::string>& allowedHostnames,
                                                std::int64_t port);

}  // namespace middleware
