#pragma once

// Rules on a request head that the HTTP parser accepts but this server refuses, checked once the
// head is read and before anything else sees the request.

#include <string>
#include <utility>
#include <vector>

namespace http {

// The status the engine answers a parsed head with, or 0 when the head is sound:
// - 400 for more than one Host line: which one a front end routes by is not known;
// - 400 for a Transfer-Encoding whose codings (every line's, in order) do not end in one
//   "chunked", or name "chunked" more than once: the body's length cannot be known;
// - 501 for "chunked" last with another coding before it (gzip, chunked): not implemented.
// The connection is closed after the answer.
int RefusedHead(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace http
