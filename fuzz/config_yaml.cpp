// The whole input as one YAML configuration file, and as one plain scalar.
#include "config/readers.h"
#include "configTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Coerce(config::ResolveYamlScalar({reinterpret_cast<const char*>(data), size}));
    return fuzz::RunConfig(config::ParseYaml, data, size);
}
