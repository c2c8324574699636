// Runs one scenario-archive command through the command table as a process of its own, so that a
// test can run it under resource limits or another uid and see whether it ends:
//   command_tool COMMAND ARGS_JSON
// The log goes to $XDG_CONFIG_HOME/Velmora. Standard output gets, besides the log lines, one line
// "@event WINDOW NAME PAYLOAD" per emitted event, then "@answer JSON" or "@rejected TEXT", and
// at the end "@rchar BYTES", the bytes the process read, and "@vmpeak KB", its largest address
// space.
#include <cstdio>
#include <string>

#include "logging/logging.hpp"
#include "main/command_table.hpp"
#include "support/fake_app.hpp"

int main(int argc, char** argv) {
    orvex::logging::silence_until_setup();
    if (argc != 3) {
        std::fprintf(stderr, "usage: command_tool COMMAND ARGS_JSON\n");
        return 2;
    }
    if (auto e = orvex::logging::setup_logger(); !e) {
        std::fprintf(stderr, "log: %s\n", e.error().c_str());
        return 2;
    }
    orvex::test_support::FakeApp app;
    app.on_emit = [](const orvex::test_support::RecordedEvent& e) {
        std::printf("@event %s %s %s\n", e.window.c_str(), e.event.c_str(),
                    e.payload.dump().c_str());
    };
    auto answer = std::make_shared<orvex::test_support::RecordingResponder>();
    orvex::main::dispatch_command(app, {argv[1], nlohmann::json::parse(argv[2]), "main", answer});
    if (answer->wait()) {
        if (answer->error) {
            std::printf("@rejected %s\n", answer->error->c_str());
        } else {
            std::printf("@answer %s\n", answer->value.dump().c_str());
        }
    }
    // What the command read, so that a test can see work that was not cut short.
    if (FILE* io = std::fopen("/proc/self/io", "r")) {
        unsigned long long rchar = 0;
        if (std::fscanf(io, "rchar: %llu", &rchar) == 1) std::printf("@rchar %llu\n", rchar);
        std::fclose(io);
    }
    // The address space it used at most, so that a test can set limits around it.
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned long long kb = 0;
        while (std::fgets(line, sizeof line, status)) {
            if (std::sscanf(line, "VmPeak: %llu kB", &kb) == 1) std::printf("@vmpeak %llu\n", kb);
        }
        std::fclose(status);
    }
    std::fflush(stdout);
    return 0;
}
