// One updater download in a process of its own, for faults the test binary must not suffer itself:
// a capped address space, a /proc that does not show the running executable.
//   updater_download_probe URL [HEADROOM_MIB]
// With HEADROOM_MIB the address space is capped at what the process maps once it is set up plus
// that much. Logs to the usual file under $XDG_CONFIG_HOME; the download's updater is never
// started here (the test serves nothing that passes the signature check). Exits 0 once the
// download command has answered.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <string>

#include "launcher_updater/launcher_updater.hpp"
#include "logging/logging.hpp"
#include "utils/runtime.hpp"

namespace {

// VmSize of this process in bytes; 0 when it cannot be read.
unsigned long long mapped_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    orvex::logging::setup_logger();
    auto& runtime = orvex::utils::runtime();  // its workers exist before the cap
    if (argc > 2) {
        unsigned long long base = mapped_bytes();
        if (base == 0) return 3;
        rlimit cap{};
        cap.rlim_cur = cap.rlim_max = base + std::stoull(argv[2]) * 1024 * 1024;
        if (::setrlimit(RLIMIT_AS, &cap) != 0) return 4;
    }
    boost::asio::co_spawn(runtime,
                          orvex::launcher_updater::download_launcher_updater(argv[1], "x", "0.3.0"),
                          boost::asio::use_future)
        .get();
    return 0;
}
