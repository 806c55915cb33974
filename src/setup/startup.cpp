#include "setup/startup.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <unistd.h>

#include "config/text.h"
#include "logger/logger.h"
#include "setup/secretFile.h"
#include "setup/setup.h"

namespace setup {

using logger::Log;

namespace {

// Whether a header value can hold VALUE as it is: no control character (a tab inside
// excepted), and no blank at either end, where parsers strip it.
bool HeaderCanCarry(std::string_view value) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (value.empty() || blank(value.front()) || blank(value.back())) {
        return false;
    }
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
    });
}

Stop settingStop(std::string text) {
    return Stop{std::move(text) + "\n", 2};
}

// The shared-mode settings, read only when redisAddress is set.
std::optional<Stop> readShared(const Settings& store, ServerSettings& settings) {
    settings.redisAddress = store.GetText("redisAddress");
    if (settings.redisAddress.empty()) {
        return std::nullopt;
    }
    const std::string& address = settings.redisAddress;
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
    if (host.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 1 ||
        port > 65535) {
        return settingStop("redisAddress must be host:port, got " + address);
    }
    settings.redisHost = std::move(host);
    settings.redisPort = port;
    settings.redisDatabase = store.GetInt("redisDatabase");
    if (settings.redisDatabase < 0) {
        return settingStop("redisDatabase must be a whole number of at least 0, got " +
                           std::to_string(settings.redisDatabase));
    }
    settings.heartbeatInterval = store.GetInt("heartbeatInterval");
    if (settings.heartbeatInterval < 1 || settings.heartbeatInterval > 3600) {
        return settingStop(
            "heartbeatInterval must be a whole number of seconds from 1 to 3600, got " +
            std::to_string(settings.heartbeatInterval));
    }
    const std::string passwordFile = store.GetText("redisPasswordFile");
    if (!passwordFile.empty()) {
        auto password = ReadSecretFile("redisPasswordFile", passwordFile);
        if (!password) {
            return password.error();
        }
        settings.redisPassword = std::move(*password);
    }
    settings.nodeName = store.GetText("nodeName");
    if (settings.nodeName.empty()) {
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0) {
            name[0] = '\0';
        }
        settings.nodeName = std::string(name) + ":" + std::to_string(settings.port);
    }
    return std::nullopt;
}

bool isIpAddress(const std::string& text) {
    boost::system::error_code ec;
    const boost::asio::ip::address parsed = boost::asio::ip::make_address(text, ec);
    (void)parsed;
    return !ec;
}

}  // namespace

void RegisterSettingDefaults(Settings& store) {
    store.RegisterDefaults();
    store.SetDefault(
        "hookConnectionsPerHost",
        config::Value{config::Integer{DefaultHookConnectionsPerHost, config::Format::Builtin}});
    store.SetDefault("hookSigningKeyFile", config::Value{std::string()});
    store.SetDefault("hookOrder", config::Value{std::string("any")});
    store.SetDefault("managementKeyFile", config::Value{std::string()});
    store.SetDefault("shutdownGracePeriod",
                     config::Value{config::Integer{0, config::Format::Builtin}});
    store.SetDefault("logFormat", config::Value{std::string("text")});
    store.SetDefault("redisAddress", config::Value{std::string()});
    store.SetDefault("redisDatabase", config::Value{config::Integer{0, config::Format::Builtin}});
    store.SetDefault("redisPasswordFile", config::Value{std::string()});
    store.SetDefault("nodeName", config::Value{std::string()});
    store.SetDefault("heartbeatInterval",
                     config::Value{config::Integer{1, config::Format::Builtin}});
    store.SetDefault("adminPort", config::Value{config::Integer{0, config::Format::Builtin}});
    store.SetDefault("adminAddress", config::Value{std::string(DefaultAdminAddress)});
    store.SetDefault("tlsCertificateFile", config::Value{std::string()});
    store.SetDefault("tlsKeyFile", config::Value{std::string()});
}

Outcome<ServerSettings> ReadSettings(const Settings& store) {
    ServerSettings settings;
    settings.pingInterval = store.GetInt("pingInterval");
    // A smaller value is refused rather than guessed at.
    if (settings.pingInterval < 1) {
        return Stop{"pingInterval must be a whole number of seconds of at least 1, got " +
                        std::to_string(settings.pingInterval) + "\n",
                    2};
    }
    if (settings.pingInterval > MaxPingInterval) {
        return Stop{"pingInterval must be a whole number of seconds of at most " +
                        std::to_string(MaxPingInterval) + ", got " +
                        std::to_string(settings.pingInterval) + "\n",
                    2};
    }
    settings.hookConnectionsPerHost = store.GetInt("hookConnectionsPerHost");
    if (settings.hookConnectionsPerHost < 1) {
        return Stop{"hookConnectionsPerHost must be a whole number of at least 1, got " +
                        std::to_string(settings.hookConnectionsPerHost) + "\n",
                    2};
    }
    if (std::string keyFile = store.GetText("hookSigningKeyFile"); !keyFile.empty()) {
        auto key = ReadSecretFile("hookSigningKeyFile", keyFile);
        if (!key) {
            return key.error();
        }
        settings.hookSigningKey = std::move(*key);
    }
    const std::string hookOrder = store.GetText("hookOrder");
    if (hookOrder == "subscriber") {
        settings.hookOrder = HookOrder::Subscriber;
    } else if (hookOrder != "any" && !hookOrder.empty()) {
        return settingStop("hookOrder must be " + config::Quote("any") + " or " +
                           config::Quote("subscriber") + ", got " + config::Quote(hookOrder));
    }
    settings.logLevel = store.GetInt("logLevel");
    settings.port = store.GetInt("port");
    settings.managementProtect = store.GetBool("managementProtect");
    settings.allowedHostnames = store.GetStrings("allowedHostnames");
    settings.shutdownGracePeriod = store.GetInt("shutdownGracePeriod");
    if (settings.shutdownGracePeriod < 0 || settings.shutdownGracePeriod > MaxShutdownGracePeriod) {
        return Stop{"shutdownGracePeriod must be a whole number of seconds from 0 to " +
                        std::to_string(MaxShutdownGracePeriod) + ", got " +
                        std::to_string(settings.shutdownGracePeriod) + "\n",
                    2};
    }
    if (std::string keyFile = store.GetText("managementKeyFile"); !keyFile.empty()) {
        auto key = ReadSecretFile("managementKeyFile", keyFile);
        if (!key) {
            return key.error();
        }
        if (!HeaderCanCarry(*key)) {
            return Stop{
                "managementKeyFile: the key holds a control character or a blank at either "
                "end, which no Authorization header can carry\n",
                2};
        }
        settings.managementKey = std::move(*key);
    }
    const std::string logFormat = store.GetText("logFormat");
    if (logFormat == "json") {
        settings.logFormat = LogFormat::Json;
    } else if (logFormat != "text" && !logFormat.empty()) {
        return Stop{"logFormat must be " + config::Quote("text") + " or " + config::Quote("json") +
                        ", got " + config::Quote(logFormat) + "\n",
                    2};
    }
    if (auto stop = readShared(store, settings)) {
        return *stop;
    }
    settings.adminPort = store.GetInt("adminPort");
    if (settings.adminPort < 0 || settings.adminPort > 65535) {
        return Stop{"adminPort must be a whole number from 0 to 65535, got " +
                        std::to_string(settings.adminPort) + "\n",
                    2};
    }
    // Without an admin listener its address plays no part.
    if (settings.adminPort != 0) {
        std::vector<std::string> adminAddress = store.GetStrings("adminAddress");
        if (adminAddress.size() != 1 || !isIpAddress(adminAddress.front())) {
            std::string shown;
            for (const std::string& field : adminAddress) {
                shown += shown.empty() ? field : " " + field;
            }
            return Stop{"adminAddress must be one IP address, got \"" + shown + "\"\n", 2};
        }
        settings.adminAddress = std::move(adminAddress.front());
    }
    settings.tlsCertificateFile = store.GetText("tlsCertificateFile");
    const std::string tlsKeyFile = store.GetText("tlsKeyFile");
    if (settings.tlsCertificateFile.empty() != tlsKeyFile.empty()) {
        return settingStop("tlsCertificateFile and tlsKeyFile must be set together");
    }
    if (!tlsKeyFile.empty()) {
        auto key = ReadSecretFile("tlsKeyFile", tlsKeyFile);
        if (!key) {
            return key.error();
        }
        settings.tlsKey = std::move(*key);
    }
    return settings;
}

void WriteStandardError(std::string_view message) {
    std::size_t done = 0;
    while (done < message.size()) {
        ssize_t n = ::write(2, message.data() + done, message.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

void StopStartup(std::string_view message, int status) {
    WriteStandardError(message);
    std::_Exit(status);
}

ServerSettings Init(std::span<const std::string_view> args) {
    // The store lives only while start-up reads it.
    Settings store;
    if (auto stop = FlagPass(args, store)) {
        StopStartup(stop->message, stop->status);
    }
    RegisterSettingDefaults(store);
    auto settings = ReadSettings(store);
    if (!settings) {
        StopStartup(settings.error().message, settings.error().status);
    }
    logger::InitLogger(settings->logLevel, settings->logFormat == LogFormat::Json
                                               ? logger::Layout::Json
                                               : logger::Layout::Text);
    Log.Debug("Init", "Setup complete");
    return std::move(*settings);
}

}  // namespace setup
