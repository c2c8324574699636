// VelmoraWebHelper.exe: downloads, patches and deletes product installations for the launcher,
// which talks to it over the pipe socket. Started without arguments; it serves one client and
// exits when that client leaves.
#include <curl/curl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "engine.hpp"
#include "fsops.hpp"
#include "helper_log.hpp"
#include "pipe_server.hpp"
#include "platform/dirs.hpp"
#include "settings/build_settings.hpp"
#include "transfer.hpp"
#include "utils/curl_easy.hpp"

int main(int argc, char** argv) {
    using namespace orvex::helper;
    Config config;
    config.download_server = orvex::settings::text("servers/download");
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
#ifdef ORVEX_TEST_BUILD
        // Test builds may point the helper at a download server on another port.
        if (a == "--download-server" && i + 1 < argc) {
            config.download_server = argv[++i];
            continue;
        }
#endif
        std::cerr << "VelmoraWebHelper: unknown argument " << a << "\n";
        return 2;
    }
#ifdef ORVEX_TEST_BUILD
    // Test builds may judge a slow download over a shorter window than a minute.
    if (const char* window = std::getenv("ORVEX_HELPER_SLOW_WINDOW"))
        set_slow_window(std::atol(window));
#endif

    // Signals arrive through a descriptor, so the serving loop can pause a download before
    // the helper goes.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int stop_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);

    // The log is appended to until the pipe's lock is ours: a helper that gives up must not
    // erase the serving helper's log.
    if (auto roaming = orvex::platform::roaming_dir()) {
        log::open(*roaming / "Velmora" / "helper.log");
        set_intent_folder(*roaming / "Velmora" / "helper-state");
    }
    orvex::curl::global_init_once();

    auto pipe = orvex::platform::pipe_path();
    if (!pipe) {
        log::error("no private runtime folder for the pipe");
        return 1;
    }
    PipeServer server;
    if (auto opened = server.open(*pipe); !opened) {
        log::error("cannot serve the pipe: " + opened.error());
        return 1;
    }
    log::start_afresh();
    log::info("web helper started, pid " + std::to_string(::getpid()));
    log::info("serving " + pipe->string());
    int client = server.accept_client(stop_fd);
    if (client < 0) {
        log::info("ended before a client came");
        server.close();
        return 0;
    }
    // One client per helper: nobody else is accepted while it is connected.
    server.stop_listening();
    log::info("client connected");
    {
        Engine engine(config);
        serve_client(client, stop_fd,
                     [&](std::string_view line, bool& stop) { return engine.handle(line, stop); });
        ::close(client);
        log::info("client gone: saving and exiting");
        engine.stop_jobs();
        // The next helper may serve the pipe while deletes of folders renamed aside finish.
        server.close();
        engine.finish_deletes();
    }
    curl_global_cleanup();
    log::info("web helper exits");
    return 0;
}
