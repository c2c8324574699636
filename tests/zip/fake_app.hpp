// An application handle without windows for the archive tests, the tool and the fuzz target:
// it records what is emitted to one window and can pretend that the window is gone.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace ziptest {

class FakeApp : public orvex::shell::AppHandle {
  public:
    struct Emitted {
        std::string window, event;
        nlohmann::json payload;
    };
    std::vector<Emitted> emitted;
    bool window_present = true;
    std::function<void(const Emitted&)> on_emit;

    std::optional<std::string> emit(std::string_view, const nlohmann::json&) override {
        return std::nullopt;
    }
    bool emit_to(std::string_view window, std::string_view event,
                 const nlohmann::json& payload) override {
        if (!window_present) return false;
        emitted.push_back({std::string(window), std::string(event), payload});
        if (on_emit) on_emit(emitted.back());
        return true;
    }
    bool window_exists(std::string_view) override { return window_present; }
    bool show_window(std::string_view) override { return window_present; }
    bool close_window(std::string_view) override { return window_present; }
    void set_tray_menu(std::vector<orvex::shell::MenuItem>) override {}
    [[noreturn]] void exit(int code) override { std::exit(code); }
    std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
    orvex::shell::StateRegistry& state() override { return state_; }

  private:
    orvex::shell::StateRegistry state_;
};

}  // namespace ziptest
