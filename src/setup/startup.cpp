#include "setup/startup.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <unistd.h>

#include "logger/logger.h"
#include "setup/setup.h"

namespace setup {

using logger::Log;

namespace {

Stop settingStop(std::string text) {
    return Stop{std::move(text) + "\n", 2};
}

// The shared-mode settings, read only when redisAddress is set.
std::optional<Stop> readShared(const Settings& store, ServerSettings& settings) {
    settings.redisAddress = store.GetString("redisAddress");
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
    const std::string passwordFile = store.GetString("redisPasswordFile");
    if (!passwordFile.empty()) {
        std::ifstream in(passwordFile, std::ios::binary);
        if (!in || !std::getline(in, settings.redisPassword)) {
            return settingStop("Cannot read redisPasswordFile " + passwordFile);
        }
        if (settings.redisPassword.ends_with('\r')) {
            settings.redisPassword.pop_back();
        }
    }
    settings.nodeName = store.GetString("nodeName");
    if (settings.nodeName.empty()) {
        char name[256] = {};
        if (gethostname(name, sizeof name - 1) != 0) {
            name[0] = '\0';
        }
        settings.nodeName = std::string(name) + ":" + std::to_string(settings.port);
    }
    return std::nullopt;
}

}  // namespace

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
    settings.logLevel = store.GetInt("logLevel");
    settings.port = store.GetInt("port");
    settings.managementProtect = store.GetBool("managementProtect");
    settings.allowedHostnames = store.GetStrings("allowedHostnames");
    if (auto stop = readShared(store, settings)) {
        return *stop;
    }
    return settings;
}

void StopStartup(std::string_view message, int status) {
    std::size_t done = 0;
    while (done < message.size()) {
        ssize_t n = ::write(2, message.data() + done, message.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    std::_Exit(status);
}

ServerSettings Init(std::span<const std::string_view> args) {
    // The store lives only while start-up reads it.
    Settings store;
    if (auto stop = FlagPass(args, store)) {
        StopStartup(stop->message, stop->status);
    }
    store.RegisterDefaults();
    store.SetDefault(
        "hookConnectionsPerHost",
        config::Value{config::Integer{DefaultHookConnectionsPerHost, config::Format::Builtin}});
    store.SetDefault("heartbeatInterval",
                     config::Value{config::Integer{1, config::Format::Builtin}});
    auto settings = ReadSettings(store);
    if (!settings) {
        StopStartup(settings.error().message, settings.error().status);
    }
    logger::InitLogger(settings->logLevel);
    Log.Debug("Init", "Setup complete");
    return std::move(*settings);
}

}  // namespace setup
