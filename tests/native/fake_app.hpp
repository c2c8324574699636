// A stand-in for the shell's application handle: records the events it is asked to emit.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace native_test {

struct Event {
    std::string window;  // empty: to every window
    std::string name;
    nlohmann::json payload;
};

class FakeApp : public orvex::shell::AppHandle {
  public:
    std::vector<Event> events;
    std::vector<std::string> windows{"main", "splashscreen"};
    bool emit_fails = false;  // every emit_to reports failure, as for a window that went away
    orvex::shell::StateRegistry registry;

    void emit(std::string_view e, const nlohmann::json& p) override {
        events.push_back({"", std::string(e), p});
    }
    bool emit_to(std::string_view w, std::string_view e, const nlohmann::json& p) override {
        if (emit_fails) return false;
        (void)p.dump();  // the shell serialises the payload: this throws on text that is no UTF-8
        events.push_back({std::string(w), std::string(e), p});
        return true;
    }
    bool window_exists(std::string_view w) override {
        for (auto& x : windows)
            if (x == w) return true;
        return false;
    }
    bool show_window(std::string_view w) override { return window_exists(w); }
    bool close_window(std::string_view w) override { return window_exists(w); }
    void set_tray_menu(std::vector<orvex::shell::MenuItem>) override {}
    [[noreturn]] void exit(int code) override {
        throw std::runtime_error("exit " + std::to_string(code));
    }
    std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
    orvex::shell::StateRegistry& state() override { return registry; }
};

// How a call was settled.
class Responder : public orvex::shell::Responder {
  public:
    int settled = 0;
    nlohmann::json value;
    std::optional<std::string> error;
    void resolve(const nlohmann::json& v) override {
        if (settled++ == 0) value = v;
    }
    void reject(const std::string& e) override {
        if (settled++ == 0) error = e;
    }
};

}  // namespace native_test
