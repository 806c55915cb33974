#pragma once

// The reply envelope {"type":…,"message":…} and its JSON form.

#include <string>

namespace models {

// The reply envelope of every answer that is not a channel or a channel list.
struct Response {
    std::string Type;
    std::string Message;
};
std::string ResponseJSON(const Response& r);

}  // namespace models
