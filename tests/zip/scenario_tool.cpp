// Runs one scenario-archive command from the command line, so that a test can run it under
// another uid (the tests themselves run as root, for whom no permission is ever refused):
//   scenario_tool zip FILE_PATH SCENARIO_FILE_NAME TARGET WITH_SAVE_DATA SCENARIO_NAME
//   scenario_tool unzip SOURCE TARGET REPLACE
// The log goes to $XDG_CONFIG_HOME/Velmora; emitted events are printed on standard output.
#include <cstdio>
#include <string>

#include "logging/logging.hpp"
#include "os_operations/os_operations.hpp"
#include "support/fake_app.hpp"

int main(int argc, char** argv) {
    orvex::logging::silence_until_setup();
    if (auto e = orvex::logging::setup_logger(); !e) {
        std::fprintf(stderr, "log: %s\n", e.error().c_str());
        return 2;
    }
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "zip" && argc == 7) {
        orvex::os_operations::zip_directory(argv[2], argv[3], argv[4],
                                            std::string(argv[5]) == "true", argv[6]);
        return 0;
    }
    if (cmd == "unzip" && argc == 5) {
        orvex::test_support::FakeApp app;
        app.on_emit = [](const orvex::test_support::RecordedEvent& e) {
            std::printf("%s %s %s\n", e.window.c_str(), e.event.c_str(), e.payload.dump().c_str());
        };
        orvex::os_operations::unzip_directory(app, "main", argv[2], argv[3],
                                              std::string(argv[4]) == "true");
        return 0;
    }
    std::fprintf(stderr, "usage: scenario_tool zip|unzip ...\n");
    return 2;
}
