// orvex-testbed: the product server and the download server on loopback.
//   orvex-testbed --data DIR [--host 127.0.0.1] [--product-port N] [--download-port N]
//                 [--download-base URL] [--origin ORIGIN]... [--launcher-update]
// Port 0 lets the system choose; the addresses are printed once both servers listen.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "servers.hpp"

namespace {
// Points at the testbed only once it is bound; the signal handlers are installed after that, so
// on_signal never sees an unbound server.
orvex::testbed::Testbed* g_testbed = nullptr;
void on_signal(int) {
    if (g_testbed) g_testbed->stop();
}

int usage() {
    std::cerr << "usage: orvex-testbed --data DIR [--host H] [--product-port N] "
                 "[--download-port N] [--download-base URL] [--origin O]... [--launcher-update]\n";
    return 2;
}
}  // namespace

int main(int argc, char** argv) {
    orvex::testbed::Options options;
    bool origins_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument as this flag's value; when none is left it returns null and
        // the flag falls through to usage().
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--launcher-update") {
            options.launcher_update = true;
        } else if (a == "--data" && (v = value())) {
            options.data_dir = v;
        } else if (a == "--host" && (v = value())) {
            options.host = v;
        } else if (a == "--product-port" && (v = value())) {
            // atoi turns non-numeric text into 0, and a port of 0 asks the system to choose a free
            // port.
            options.product_port = std::atoi(v);
        } else if (a == "--download-port" && (v = value())) {
            options.download_port = std::atoi(v);
        } else if (a == "--download-base" && (v = value())) {
            options.download_base = v;
        } else if (a == "--origin" && (v = value())) {
            // The first --origin replaces whatever list Options started with, and each further one
            // adds to it.
            if (!origins_given) options.origins.clear();
            origins_given = true;
            options.origins.push_back(v);
        } else {
            return usage();
        }
    }
    if (options.data_dir.empty()) return usage();
    // Only these three loopback spellings are accepted; anything else exits with status 2 before
    // any socket is opened.
    if (options.host != "127.0.0.1" && options.host != "::1" && options.host != "localhost") {
        std::cerr << "orvex-testbed: serves loopback only\n";
        return 2;
    }
    orvex::testbed::Testbed testbed(options);
    std::string error;
    // Binding happens before the addresses are printed, so the printed URLs carry the real ports,
    // including ones the system chose.
    if (!testbed.bind(error)) {
        std::cerr << "orvex-testbed: " << error << "\n";
        return 1;
    }
    g_testbed = &testbed;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Ignoring SIGPIPE means that writing to a client that has closed its connection fails with an
    // error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::cout << "orvex-testbed: product server " << testbed.product_url() << "\n"
              << "orvex-testbed: download server " << testbed.download_url() << "\n"
              << "orvex-testbed: data " << options.data_dir.string() << "\n"
              << "orvex-testbed: ready" << std::endl;
    // Blocks until stop() ends both servers, normally from on_signal.
    testbed.run();
    return 0;
}
