// Runs one scenario-archive command from the command line, so that a test can run it under
// another uid (the tests themselves run as root, for whom no permission is ever refused):
//   scenario_tool zip FILE_PATH SCENARIO_FILE_NAME TARGET WITH_SAVE_DATA SCENARIO_NAME
//   scenario_tool unzip SOURCE TARGET REPLACE
// The log goes to $XDG_CONFIG_HOME/Velmora; emitted events are printed on standard output.
#include <cstdio>
#include <string>

#include "logging/logging.hpp"
#include "os_operations/scenario_archive.hpp"

namespace {

class PrintingApp : public orvex::shell::AppHandle {
  public:
    void emit(std::string_view, const nlohmann::json&) override {}
    bool emit_to(std::string_view window, std::string_view event,
                 const nlohmann::json& payload) override {
        std::printf("%.*s %.*s %s\n", int(window.size()), window.data(), int(event.size()),
                    event.data(), payload.dump().c_str());
        return true;
    }
    bool window_exists(std::string_view) override { return true; }
    bool show_window(std::string_view) override { return true; }
    bool close_window(std::string_view) override { return true; }
    void set_tray_menu(std::vector<orvex::shell::MenuItem>) override {}
    [[noreturn]] void exit(int code) override { std::exit(code); }
    std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
    orvex::shell::StateRegistry& state() override { return state_; }

  private:
    orvex::shell::StateRegistry state_;
};

}  // namespace

int main(int argc, char** argv) {
    orvex::logging::silence_until_setup();
    if (auto e = orvex::logging::setup_logger()) {
        std::fprintf(stderr, "log: %s\n", e->c_str());
        return 2;
    }
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "zip" && argc == 7) {
        orvex::os_operations::zip_directory(argv[2], argv[3], argv[4],
                                            std::string(argv[5]) == "true", argv[6]);
        return 0;
    }
    if (cmd == "unzip" && argc == 5) {
        PrintingApp app;
        orvex::os_operations::unzip_directory(app, "main", argv[2], argv[3],
                                              std::string(argv[4]) == "true");
        return 0;
    }
    std::fprintf(stderr, "usage: scenario_tool zip|unzip ...\n");
    return 2;
}
