/*
 * Keeps the mode in one atomic that any thread may read; InitMode fills it from the environment
 * through ParseMode, and a value that is refused leaves it unchanged.
 */
#include "http/mode.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace http {
namespace {

std::atomic<Mode> currentMode{Mode::Debug};

}  // namespace

std::optional<Mode> ParseMode(const char* value) {
    if (value == nullptr || *value == '\0' || std::strcmp(value, "debug") == 0) {
        return Mode::Debug;
    }
    if (std::strcmp(value, "release") == 0) {
        return Mode::Release;
    }
    if (std::strcmp(value, "test") == 0) {
        return Mode::Test;
    }
    return std::nullopt;
}

std::string InitMode() {
    const char* value = std::getenv(std::string(ModeVariable).c_str());
    std::optional<Mode> mode = ParseMode(value);
    if (!mode) {
        // value cannot be null here, because ParseMode maps null to Debug.
        return std::string(ModeVariable) + ": unknown mode \"" + value +
               "\" (available modes: debug, release, test)";
    }
    currentMode.store(*mode);
    return {};
}

Mode CurrentMode() {
    // Relaxed order is enough, as no other data is published through the mode.
    return currentMode.load(std::memory_order_relaxed);
}

void SetMode(Mode mode) {
    currentMode.store(mode);
}

}  // namespace http
