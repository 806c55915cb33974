// switchboardctl: the server's companion command (version, check-config); see ctl/ctl.h.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/ctl.h"

// Nothing is written until Run has returned, standard output before standard error. A failed flush
// of standard output gives 2, whatever status Run returned.
int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv, argv + argc);
    std::string out;
    std::string err;
    const int status = ctl::Run(args, out, err);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    return std::fflush(stdout) == 0 ? status : 2;
}
