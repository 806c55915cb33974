// The whole input as one configuration file in this format.
#include "config/readers.h"
#include "configTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::RunConfig(config::ParseHcl, data, size);
}
