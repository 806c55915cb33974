/*
 * Builds one ordered table of settings and walks it to turn a Settings store into a
 * ServerSettings, or into the Stop that ends start-up. RegisterSettingDefaults must fill the store
 * from the table before ReadSettings runs, or keys absent from the file would read as 0 or empty.
 * For each row, the condition, the read, the extra check and the fill run in that order on one
 * shared ServerSettings. A row can therefore rely only on fields set by the rows above it, which
 * makes the row order part of the logic.
 */
#include "setup/settingsTable.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <unistd.h>

#include "config/text.h"
#include "setup/secretFile.h"
#include "text/ascii.h"

namespace setup {

namespace {

using config::Format;
using config::Integer;

// Kind and field must agree: readRow takes the member pointer out of the variant by the type that
// the kind implies, and a mismatch would throw std::bad_variant_access.
SettingRow row(std::string_view key, SettingKind kind, config::Value fallback, SettingField field) {
    SettingRow r;
    r.key = key;
    r.kind = kind;
    r.fallback = std::move(fallback);
    r.field = field;
    return r;
}

Stop settingStop(std::string text) {
    // A Stop's message is printed as it is, so the line feed that checks leave out is added here.
    return Stop{std::move(text) + "\n", 2};
}

// Whether a header value can hold VALUE as it is: no control character (a tab inside
// excepted), and no blank at either end, where parsers strip it.
bool headerCanCarry(std::string_view value) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // The empty test comes first because front() and back() are undefined on an empty view.
    if (value.empty() || blank(value.front()) || blank(value.back())) {
        return false;
    }
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; the cast lets them through.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
    });
}

// Passing an error code turns a bad literal into a plain false instead of an exception. Names are
// not looked up, so "localhost" is refused.
bool isIpAddress(const std::string& text) {
    boost::system::error_code ec;
    const boost::asio::ip::address parsed = boost::asio::ip::make_address(text, ec);
    (void)parsed;
    return !ec;
}

// Condition of the rows that matter only with Redis. It reads a field, not the store, so those
// rows must stand below redisAddress.
bool withRedis(const ServerSettings& settings) {
    return !settings.redisAddress.empty();
}

bool withAdminPort(const ServerSettings& settings) {
    return settings.adminPort != 0;
}

// host:port or [IPv6]:port, split into redisHost and redisPort.
std::optional<std::string> splitRedisAddress(const Settings&, ServerSettings& settings) {
    const std::string& address = settings.redisAddress;
    if (address.empty()) {
        return std::nullopt;
    }
    // The last colon separates the port, so the colons of an IPv6 host stay in the host:
    // "[::1]:6379" gives "::1" and 6379. Without a colon the host stays empty and is refused
    // below.
    const std::size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::int64_t port = 0;
    const std::string portText =
        colon == std::string::npos ? std::string() : address.substr(colon + 1);
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // std::from_chars stops at the first character that is no digit, so comparing end refuses
    // "6379x". The two parts are stored only once everything has passed.
    if (host.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 1 ||
        port > 65535) {
        return "redisAddress must be host:port, got " + address;
    }
    settings.redisHost = std::move(host);
    settings.redisPort = port;
    return std::nullopt;
}

// The key goes into an Authorization header as it is.
std::optional<std::string> keyFitsAHeader(const Settings&, ServerSettings& settings) {
    // An empty key means that none is asked for and passes; headerCanCarry alone would refuse it.
    if (!settings.managementKey.empty() && !headerCanCarry(settings.managementKey)) {
        return "managementKeyFile: the key holds a control character or a blank at either end, "
               "which no Authorization header can carry";
    }
    return std::nullopt;
}

std::optional<std::string> tlsFilesTogether(const Settings& store, ServerSettings& settings) {
    // This runs at the tlsCertificateFile row, before the tlsKeyFile row has been read, so
    // settings.tlsKey is still empty and the key's path is taken from the store instead.
    if (settings.tlsCertificateFile.empty() != store.GetText("tlsKeyFile").empty()) {
        return "tlsCertificateFile and tlsKeyFile must be set together";
    }
    return std::nullopt;
}

void hostNameAndPort(ServerSettings& settings) {
    if (!settings.nodeName.empty()) {
        return;
    }
    // gethostname need not terminate a name it cuts short; the zeroed buffer with its last byte
    // held back ensures a terminator. If the call fails, the name is just ":" and the port, such
    // as ":8844".
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        name[0] = '\0';
    }
    settings.nodeName = std::string(name) + ":" + std::to_string(settings.port);
}

std::vector<SettingRow> makeTable() {
    using S = ServerSettings;
    std::vector<SettingRow> rows;
    // With boundsApart, 0 is reported as "of at least 1" without the ten-year upper bound.
    rows.push_back(
        IntegerSetting("pingInterval", 10, &S::pingInterval)
            .Range({.low = 1, .high = MaxPingInterval, .seconds = true, .boundsApart = true}));
    rows.push_back(IntegerSetting("hookConnectionsPerHost", DefaultHookConnectionsPerHost,
                                  &S::hookConnectionsPerHost)
                       .Range({.low = 1}));
    rows.push_back(SecretFileSetting("hookSigningKeyFile", &S::hookSigningKey));
    // The words must keep the order of HookOrder, because the index is cast to the enum. The first
    // word is also the default.
    rows.push_back(ChoiceSetting<&S::hookOrder>("hookOrder", {"any", "subscriber"}));
    rows.push_back(IntegerSetting("logLevel", 3, &S::logLevel));
    // ListenerPort sets no range, so an odd port does not stop start-up at this row. The row
    // stands above nodeName, whose fill uses the port.
    rows.push_back(IntegerSetting("port", 8844, &S::port).ListenerPort());
    rows.push_back(BooleanSetting("managementProtect", true, &S::managementProtect));
    rows.push_back(
        TextsSetting("allowedHostnames", {"127.0.0.1", "localhost"}, &S::allowedHostnames));
    rows.push_back(IntegerSetting("shutdownGracePeriod", 0, &S::shutdownGracePeriod)
                       .Range({.low = 0, .high = MaxShutdownGracePeriod, .seconds = true}));
    // The check sees the key read from the file, not the path.
    rows.push_back(SecretFileSetting("managementKeyFile", &S::managementKey).Check(keyFitsAHeader));
    rows.push_back(ChoiceSetting<&S::logFormat>("logFormat", {"text", "json"}));
    // The check also fills redisHost and redisPort, which have no rows of their own.
    rows.push_back(TextSetting("redisAddress", "", &S::redisAddress).Check(splitRedisAddress));
    rows.push_back(IntegerSetting("redisDatabase", 0, &S::redisDatabase)
                       .Range({.low = 0})
                       .OnlyWhen(withRedis));
    // Without Redis the row is skipped and the field stays 0, although 0 is outside this range.
    rows.push_back(IntegerSetting("heartbeatInterval", 1, &S::heartbeatInterval)
                       .Range({.low = 1, .high = 3600, .seconds = true})
                       .OnlyWhen(withRedis));
    rows.push_back(SecretFileSetting("redisPasswordFile", &S::redisPassword).OnlyWhen(withRedis));
    // OnlyWhen covers the fill too, so nodeName stays empty without Redis.
    rows.push_back(
        TextSetting("nodeName", "", &S::nodeName).OnlyWhen(withRedis).Fill(hostNameAndPort));
    // 0 is within the range because it stands for no admin listener.
    rows.push_back(IntegerSetting("adminPort", 0, &S::adminPort).Range({.low = 0, .high = 65535}));
    // Without an admin listener its address plays no part.
    rows.push_back(
        IpAddressSetting("adminAddress", std::string(DefaultAdminAddress), &S::adminAddress)
            .OnlyWhen(withAdminPort));
    rows.push_back(
        TextSetting("tlsCertificateFile", "", &S::tlsCertificateFile).Check(tlsFilesTogether));
    rows.push_back(SecretFileSetting("tlsKeyFile", &S::tlsKey));
    return rows;
}

// "KEY must be a whole number[ of seconds] of at least LOW / of at most HIGH / from LOW to
// HIGH, got N", the bound as the row's range words it.
std::string rangeMessage(std::string_view key, const SettingRange& range, std::int64_t n) {
    std::string text = std::string(key) + " must be a whole number";
    if (range.seconds) {
        text += " of seconds";
    }
    // Called only for a value outside the range, so with no upper bound the low one was crossed.
    // heartbeatInterval at 4000 has both bounds and no boundsApart, and ends "of seconds from 1 to
    // 3600, got 4000".
    if (range.high == std::numeric_limits<std::int64_t>::max() ||
        (range.boundsApart && n < range.low)) {
        text += " of at least " + std::to_string(range.low);
    } else if (range.boundsApart) {
        text += " of at most " + std::to_string(range.high);
    } else {
        text += " from " + std::to_string(range.low) + " to " + std::to_string(range.high);
    }
    return text + ", got " + std::to_string(n);
}

// "KEY must be "A" or "B", got "V"" (with more words: "A", "B" or "C").
std::string choiceMessage(const SettingRow& r, const std::string& value) {
    std::string text = std::string(r.key) + " must be ";
    for (std::size_t i = 0; i < r.words.size(); ++i) {
        if (i > 0) {
            // "or" goes before the last word and a comma before those in the middle.
            text += i + 1 == r.words.size() ? " or " : ", ";
        }
        text += config::Quote(r.words[i]);
    }
    return text + ", got " + config::Quote(value);
}

// The row's value into its field, with the checks its kind and range make.
std::optional<Stop> readRow(const SettingRow& r, const Settings& store, ServerSettings& settings) {
    // A new kind needs a case here; without one the row would reach the last return with its field
    // untouched and no error.
    switch (r.kind) {
        case SettingKind::Integer: {
            const std::int64_t n = store.GetInt(r.key);
            settings.*std::get<std::int64_t ServerSettings::*>(r.field) = n;
            // Text that is no number has already become 0 in GetInt, so a pingInterval of "abc" is
            // stopped here and reported as "got 0". The field is already written by then, but
            // ReadSettings returns only the Stop.
            if (r.range && (n < r.range->low || n > r.range->high)) {
                return settingStop(rangeMessage(r.key, *r.range, n));
            }
            return std::nullopt;
        }
        case SettingKind::Boolean:
            settings.*std::get<bool ServerSettings::*>(r.field) = store.GetBool(r.key);
            return std::nullopt;
        case SettingKind::Texts:
            settings.*std::get<std::vector<std::string> ServerSettings::*>(r.field) =
                store.GetStrings(r.key);
            return std::nullopt;
        case SettingKind::Text:
            settings.*std::get<std::string ServerSettings::*>(r.field) = store.GetText(r.key);
            return std::nullopt;
        case SettingKind::Choice: {
            const std::string value = store.GetText(r.key);
            const auto word = std::find(r.words.begin(), r.words.end(), value);
            // The match is exact, so "JSON" is refused where "json" passes. An empty value is let
            // through and takes index 0 below.
            if (word == r.words.end() && !value.empty()) {
                return settingStop(choiceMessage(r, value));
            }
            const auto index = value.empty() ? 0 : static_cast<std::size_t>(word - r.words.begin());
            std::get<void (*)(ServerSettings&, std::size_t)>(r.field)(settings, index);
            return std::nullopt;
        }
        case SettingKind::SecretFile: {
            const std::string path = store.GetText(r.key);
            // An empty path means no secret is set: no file is opened and the field stays empty.
            if (path.empty()) {
                return std::nullopt;
            }
            auto secret = ReadSecretFile(r.key, path);
            if (!secret) {
                // The error goes on unchanged, since ReadSecretFile already starts its message
                // with the key.
                return secret.error();
            }
            settings.*std::get<std::string ServerSettings::*>(r.field) = std::move(*secret);
            return std::nullopt;
        }
        case SettingKind::IpAddress: {
            std::vector<std::string> fields = store.GetStrings(r.key);
            if (fields.size() != 1 || !isIpAddress(fields.front())) {
                std::string shown;
                for (const std::string& field : fields) {
                    shown += shown.empty() ? field : " " + field;
                }
                return settingStop(std::string(r.key) + " must be one IP address, got \"" + shown +
                                   "\"");
            }
            settings.*std::get<std::string ServerSettings::*>(r.field) = std::move(fields.front());
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// Choice, SecretFile and IpAddress rows can fail in readRow without a range or check of their own.
// listenerPort does not count, as reading such a row never stops start-up.
bool SettingRow::Checked() const {
    return range || check != nullptr || kind == SettingKind::Choice ||
           kind == SettingKind::SecretFile || kind == SettingKind::IpAddress;
}

SettingRow IntegerSetting(std::string_view key, std::int64_t fallback,
                          std::int64_t ServerSettings::*field) {
    return row(key, SettingKind::Integer, config::Value{Integer{fallback, Format::Builtin}}, field);
}

SettingRow BooleanSetting(std::string_view key, bool fallback, bool ServerSettings::*field) {
    return row(key, SettingKind::Boolean, config::Value{fallback}, field);
}

SettingRow TextsSetting(std::string_view key, std::vector<std::string> fallback,
                        std::vector<std::string> ServerSettings::*field) {
    config::List list;
    // Each text becomes an item of its own, which ToStrings keeps whole.
    for (std::string& text : fallback) {
        list.push_back(config::Value{std::move(text)});
    }
    return row(key, SettingKind::Texts, config::Value{std::move(list)}, field);
}

SettingRow TextSetting(std::string_view key, std::string fallback,
                       std::string ServerSettings::*field) {
    return row(key, SettingKind::Text, config::Value{std::move(fallback)}, field);
}

SettingRow SecretFileSetting(std::string_view key, std::string ServerSettings::*field) {
    // The default is an empty path, so no secret is read unless the file names one.
    return row(key, SettingKind::SecretFile, config::Value{std::string()}, field);
}

SettingRow IpAddressSetting(std::string_view key, std::string fallback,
                            std::string ServerSettings::*field) {
    return row(key, SettingKind::IpAddress, config::Value{std::move(fallback)}, field);
}

std::span<const SettingRow> SettingTable() {
    // Built on the first call and kept until the process ends, so spans of it and the row pointers
    // from FindSetting stay valid.
    static const std::vector<SettingRow> rows = makeTable();
    return rows;
}

const SettingRow* FindSetting(std::string_view key) {
    for (const SettingRow& r : SettingTable()) {
        // Case is ignored here as in the store, so a key that the store would match also finds its
        // row.
        if (text::EqualFold(r.key, key)) {
            return &r;
        }
    }
    return nullptr;
}

void RegisterSettingDefaults(Settings& store) {
    for (const SettingRow& r : SettingTable()) {
        // Fills only the default layer, so values already set from a file still win.
        store.SetDefault(r.key, r.fallback);
    }
}

Outcome<ServerSettings> ReadSettings(const Settings& store) {
    ServerSettings settings;
    for (const SettingRow& r : SettingTable()) {
        // A skipped row runs neither its check nor its fill: with adminPort 0, adminAddress stays
        // empty and a bad address in the file goes unreported.
        if (r.applies != nullptr && !r.applies(settings)) {
            continue;
        }
        if (auto stop = readRow(r, store, settings)) {
            return *stop;
        }
        // The check follows the read because it looks at the field just stored, as
        // splitRedisAddress does with redisAddress.
        if (r.check != nullptr) {
            if (auto failed = r.check(store, settings)) {
                return settingStop(std::move(*failed));
            }
        }
        // Filling comes last, so a derived value is not passed through the row's own check.
        if (r.fill != nullptr) {
            r.fill(settings);
        }
    }
    return settings;
}

}  // namespace setup
