/*
 * Runs start-up in a fixed order: command line and file fill a local store, defaults are
 * registered, typed settings are read out, and the logger starts last. Failures before that point
 * are therefore written straight to descriptor 2 and end the process.
 */
#include "setup/startup.h"

#include <cstdlib>

#include <unistd.h>

#include "logger/logger.h"
#include "setup/settingsTable.h"
#include "setup/setup.h"

namespace setup {

using logger::Log;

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
    // _Exit runs no atexit handlers or static destructors and need not flush stdio buffers, so the
    // message has to go out through write first.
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
