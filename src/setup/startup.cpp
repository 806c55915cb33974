#include "setup/startup.h"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <unistd.h>

#include "logger/logger.h"
#include "setup/setup.h"

namespace setup {

using logger::Log;

namespace {

bool isIpAddress(const std::string& text) {
    boost::system::error_code ec;
    const boost::asio::ip::address parsed = boost::asio::ip::make_address(text, ec);
    (void)parsed;
    return !ec;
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
    settings.adminPort = store.GetInt("adminPort");
    if (settings.adminPort < 0 || settings.adminPort > 65535) {
        return Stop{"adminPort must be a whole number from 0 to 65535, got " +
                        std::to_string(settings.adminPort) + "\n",
                    2};
    }
    if (settings.adminPort == 0) {
        return settings;  // no admin listener: its address plays no part
    }
    std::vector<std::string> adminAddress = store.GetStrings("adminAddress");
    if (adminAddress.size() != 1 || !isIpAddress(adminAddress.front())) {
        std::string shown;
        for (const std::string& field : adminAddress) {
            shown += shown.empty() ? field : " " + field;
        }
        return Stop{"adminAddress must be one IP address, got \"" + shown + "\"\n", 2};
    }
    settings.adminAddress = std::move(adminAddress.front());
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
    store.SetDefault("adminPort", config::Value{config::Integer{0, config::Format::Builtin}});
    store.SetDefault("adminAddress", config::Value{std::string(DefaultAdminAddress)});
    auto settings = ReadSettings(store);
    if (!settings) {
        StopStartup(settings.error().message, settings.error().status);
    }
    logger::InitLogger(settings->logLevel);
    Log.Debug("Init", "Setup complete");
    return std::move(*settings);
}

}  // namespace setup
