// Stands in for a launcher whose file is replaced while it runs (a package upgrade, `mv` over it).
//   replaced_launcher <config folder> replaced|kept
// Sets up the log (and its temporary folder) in that folder, prints "ready", and with "replaced"
// waits until its file (the path it was started by) is another file than the one running. Then it
// writes the autostart entry and starts the updater download from a closed loopback port, so that
// its log shows the executable path each of them takes.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app_features/app_features.hpp"
#include "launcher_updater/launcher_updater.hpp"
#include "logging/logging.hpp"

namespace {

bool replaced(const char* own_path) {
    struct stat named {
    }, running{};
    if (::stat("/proc/self/exe", &running) != 0) return false;
    return ::stat(own_path, &named) != 0 || named.st_ino != running.st_ino ||
           named.st_dev != running.st_dev;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "replaced") != 0 && std::strcmp(argv[2], "kept") != 0)) {
        std::fprintf(stderr, "usage: replaced_launcher <config folder> replaced|kept\n");
        return 64;
    }
    // The updater's work folder goes there too, away from the shared temporary folder.
    ::setenv("XDG_CONFIG_HOME", argv[1], 1);
    ::setenv("TMPDIR", argv[1], 1);
    if (!orvex::logging::setup_logger()) return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    if (std::strcmp(argv[2], "replaced") == 0) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!replaced(argv[0])) {
            if (std::chrono::steady_clock::now() > give_up) return 6;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    orvex::app_features::set_autostart_enabled(true);
    boost::asio::io_context io;
    boost::asio::co_spawn(io,
                          orvex::launcher_updater::download_launcher_updater(
                              "http://127.0.0.1:1/orvex-launcher-updater.exe", "", "0.0.0"),
                          boost::asio::detached);
    io.run();
    return 0;
}
