/*
 * Checks how a WebSocket upgrade request is accepted or refused, and how the accept key is derived
 * from the client's key. Each handshake row starts from a valid request, replaces the lines of one
 * header and passes a lookup function over the result to the check. A refused row expects a
 * particular error, while an accepted one expects the accept key of the unchanged sample key.
 */
#include "websocket/handshake.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace websocket {
namespace {

// Header lines by name; look-up ignores the letter case of names.
struct Request {
    // A list of pairs keeps repeated headers as separate lines in their order, which the row with
    // a second Connection line needs.
    std::vector<std::pair<std::string, std::string>> lines;

    // The function captures `this` and returns views into `lines`, so the request must outlive
    // both and stay unmodified while they are used. An absent header gives an empty list.
    HeaderLookup Lookup() const {
        return [this](std::string_view name) {
            std::vector<std::string_view> values;
            for (const auto& [n, v] : lines) {
                // Sizes are compared first because `std::equal` is given no end for `name` and
                // would read past a shorter one.
                if (n.size() == name.size() &&
                    std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                    })) {
                    values.push_back(v);
                }
            }
            return values;
        };
    }
};

Request validRequest() {
    return {{{"Connection", "Upgrade"},
             {"Upgrade", "websocket"},
             {"Sec-WebSocket-Version", "13"},
             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}};
}

TEST(AcceptKey, Rfc6455ExampleAndLongKeys) {
    EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // Key and GUID filling the short-key buffer exactly, and a key beyond it.
    EXPECT_EQ(AcceptKey(std::string(92, 'k')), "LY9EluoxzTck+ySKVLqXrQNaqCc=");
    // The GUID has 36 characters, so the 92-character key makes 128 in all and this one 136.
    EXPECT_EQ(AcceptKey(std::string(100, 'k')), "rWzVOVhJgr+k5nChyKqRW0+OIwk=");
}

TEST(CheckHandshake, RefusalsAndAcceptedForms) {
    struct Case {
        std::string_view name;
        std::string header;
        std::vector<std::string> values;  // replaces every line of `header`; none removes it
        // Empty means that the handshake must succeed.
        std::optional<Errc> refused;
    };
    // Connection is read as a comma-separated token list over all its lines, and a malformed piece
    // ends the reading: in "keep-alive; x=1, upgrade" the later token is not found. The
    // "Sec-Websocket" spelling differs in case from the valid request, so these rows also rely on
    // names matching without regard to case.
    const Case cases[] = {
        {"valid", "", {}, {}},
        {"keep-alive, Upgrade", "Connection", {"keep-alive, Upgrade"}, {}},
        {"blanks and tabs around pieces", "Connection", {" keep-alive \t,\tUPGRADE "}, {}},
        {"token on a second line", "Connection", {"keep-alive", "upgrade"}, {}},
        {"upgrade case", "Upgrade", {"WebSocket"}, {}},
        {"version list", "Sec-Websocket-Version", {"8, 13"}, {}},
        {"no Connection", "Connection", {}, Errc::BadConnectionHeader},
        {"Connection keep-alive", "Connection", {"keep-alive"}, Errc::BadConnectionHeader},
        {"token prefix is not the token", "Connection", {"upgraded"}, Errc::BadConnectionHeader},
        {"reading stops at a non-token piece",
         "Connection",
         {"keep-alive; x=1, upgrade"},
         Errc::BadConnectionHeader},
        {"reading stops at an empty piece",
         "Connection",
         {"keep-alive,, upgrade"},
         Errc::BadConnectionHeader},
        {"token followed by a non-token", "Connection", {"upgrade x"}, Errc::BadConnectionHeader},
        {"no Upgrade", "Upgrade", {}, Errc::BadUpgradeHeader},
        {"Upgrade h2c", "Upgrade", {"h2c"}, Errc::BadUpgradeHeader},
        {"Upgrade with version", "Upgrade", {"websocket/13"}, Errc::BadUpgradeHeader},
        {"version 8", "Sec-Websocket-Version", {"8"}, Errc::BadVersion},
        {"no version", "Sec-Websocket-Version", {}, Errc::BadVersion},
        {"no key", "Sec-Websocket-Key", {}, Errc::MissingKey},
        {"empty key", "Sec-Websocket-Key", {""}, Errc::MissingKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request req = validRequest();
        if (!c.header.empty()) {
            // The valid lines must go first; otherwise "Connection: keep-alive" would sit beside
            // the original "Upgrade" line and the request would still pass.
            std::erase_if(req.lines, [&](const auto& line) {
                return line.first.size() == c.header.size() &&
                       std::equal(
                           line.first.begin(), line.first.end(), c.header.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); });
            });
            // Each value becomes its own header line, so an empty list leaves the header absent
            // while one empty string leaves it present but blank.
            for (const auto& v : c.values) {
                req.lines.emplace_back(c.header, v);
            }
        }
        const auto result = CheckHandshake(req.Lookup());
        if (c.refused) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.refused);
        } else {
            ASSERT_TRUE(result) << result.error().message();
            // No accepted row changes the key, so one expected value serves them all.
            EXPECT_EQ(*result, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        }
    }
}

}  // namespace
}  // namespace websocket
