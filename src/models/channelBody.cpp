#include "models/channelBody.h"

#include <array>
#include <cstddef>

#include "json/reader.h"
#include "text/ascii.h"

namespace models {

namespace {

enum class Field { PublisherToken, SubscriberToken, HookUrl, Tag, Listeners };

struct KnownKey {
    std::string_view Name;
    Field Which;
};

constexpr std::array<KnownKey, 5> knownKeys = {{
    {"publisher_token", Field::PublisherToken},
    {"subscriber_token", Field::SubscriberToken},
    {"subscriber_message_hook_url", Field::HookUrl},
    {"tag", Field::Tag},
    {"listeners", Field::Listeners},
}};

// True when `name` equals the lower-case ASCII `key` under simple case folding: ASCII letters
// in either case, and U+017F (long s, C5 BF) and U+212A (Kelvin sign, E2 84 AA), which fold to
// s and k.
bool foldEquals(std::string_view name, std::string_view key) {
    std::size_t i = 0;
    for (const char k : key) {
        if (i >= name.size()) {
            return false;
        }
        if (text::LowerAscii(name[i]) == k) {
            ++i;
        } else if (k == 's' && name.substr(i, 2) == "\xC5\xBF") {
            i += 2;
        } else if (k == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
        } else {
            return false;
        }
    }
    return i == name.size();
}

const Field* findField(std::string_view name) {
    for (const KnownKey& k : knownKeys) {
        if (foldEquals(name, k.Name)) {
            return &k.Which;
        }
    }
    return nullptr;
}

// A hook URL or tag: a string sets it, null clears it; a wrong type leaves it present (empty
// when nothing set it before).
bool readOptionalText(std::optional<std::string>& field, const json::Value& v) {
    switch (v.Type) {
        case json::Kind::String:
            field = v.Text;
            return true;
        case json::Kind::Null:
            field.reset();
            return true;
        default:
            if (!field) {
                field.emplace();
            }
            return false;
    }
}

// A token: a string sets it; null changes nothing; a wrong type leaves it as it was.
bool readToken(std::optional<std::string>& field, const json::Value& v) {
    if (v.Type == json::Kind::String) {
        field = v.Text;
        return true;
    }
    return v.Type == json::Kind::Null;
}

// The listener count: an integer without fraction or exponent that fits int64.
bool readCount(std::optional<std::int64_t>& field, const json::Value& v) {
    if (v.Type == json::Kind::Number && v.Int) {
        field = *v.Int;
        return true;
    }
    return v.Type == json::Kind::Null;
}

}  // namespace

ChannelBodyResult ReadChannelBody(std::string_view body) {
    ChannelBodyResult result;
    std::optional<json::Document> doc = json::ReadFirstValue(body);
    if (!doc) {
        result.Error = ReadError::Syntax;
        return result;
    }
    if (doc->Top.Type == json::Kind::Null) {
        return result;
    }
    if (doc->Top.Type != json::Kind::Object) {
        result.Error = ReadError::Type;
        return result;
    }
    ChannelBody& f = result.Fields;
    bool ok = true;
    for (const json::Member& m : doc->Members) {
        const Field* which = findField(m.Name);
        if (which == nullptr) {
            continue;
        }
        switch (*which) {
            case Field::PublisherToken:
                ok = readToken(f.PublisherToken, m.Val) && ok;
                break;
            case Field::SubscriberToken:
                ok = readToken(f.SubscriberToken, m.Val) && ok;
                break;
            case Field::HookUrl:
                ok = readOptionalText(f.SubscriberMessageHookUrl, m.Val) && ok;
                break;
            case Field::Tag:
                ok = readOptionalText(f.Tag, m.Val) && ok;
                break;
            case Field::Listeners:
                ok = readCount(f.Listeners, m.Val) && ok;
                break;
        }
    }
    if (!ok) {
        result.Error = ReadError::Type;
    }
    return result;
}

}  // namespace models
