/*
 * Writes a reply envelope as a JSON object with type first, then message, and moves the text out.
 */
#include "models/response.h"

#include <utility>

#include "json/writer.h"

namespace models {

std::string ResponseJSON(const Response& r) {
    json::Writer w(32 + r.Type.size() + r.Message.size());
    w.BeginObject();
    w.Key("type");
    w.String(r.Type);
    w.Key("message");
    w.String(r.Message);
    w.EndObject();
    return std::move(w).Take();
}

}  // namespace models
