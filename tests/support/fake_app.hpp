// A stand-in for the shell's application handle: records what the code under test asks of it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace orvex::test_support {

struct RecordedEvent {
    std::string window;  // empty: to all windows
    std::string event;
    nlohmann::json payload;
};

class FakeApp : public shell::AppHandle {
public:
    std::vector<RecordedEvent> events;
    std::vector<std::vector<shell::MenuItem>> menus;
    std::vector<std::string> shown, closed;
    std::vector<std::string> windows{"main", "splashscreen"};
    bool emit_fails = false;  // every emit_to reports failure, as for a window that went away
    shell::StateRegistry registry;

    std::optional<std::string> emit(std::string_view e, const nlohmann::json& p) override {
        events.push_back({"", std::string(e), p});
        return std::nullopt;
    }
    bool emit_to(std::string_view w, std::string_view e, const nlohmann::json& p) override {
        if (emit_fails) return false;
        (void)p.dump();  // the shell serialises the payload: this throws on text that is no UTF-8
        events.push_back({std::string(w), std::string(e), p});
        return true;
    }
    bool window_exists(std::string_view w) override {
        for (auto& x : windows) if (x == w) return true;
        return false;
    }
    bool show_window(std::string_view w) override {
        if (!window_exists(w)) return false;
        shown.emplace_back(w);
        return true;
    }
    bool close_window(std::string_view w) override {
        if (!window_exists(w)) return false;
        closed.emplace_back(w);
        std::erase(windows, std::string(w));
        return true;
    }
    void set_tray_menu(std::vector<shell::MenuItem> items) override { menus.push_back(std::move(items)); }
    [[noreturn]] void exit(int code) override { throw std::runtime_error("exit " + std::to_string(code)); }
    std::optional<std::filesystem::path> resource_dir() override { return std::filesystem::path("/opt/orvex"); }
    shell::StateRegistry& state() override { return registry; }
};

// Captures how a call was settled; waits for asynchronous settlement.
class RecordingResponder : public shell::Responder {
public:
    void resolve(const nlohmann::json& v) override { settle(v, std::nullopt); }
    void reject(const std::string& e) override { settle(nullptr, e); }
    bool wait() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ > 0; });
    }
    int count() { std::lock_guard l(m_); return count_; }
    nlohmann::json value;
    std::optional<std::string> error;

private:
    void settle(const nlohmann::json& v, std::optional<std::string> e) {
        std::lock_guard lock(m_);
        if (++count_ == 1) {
            value = v;
            error = std::move(e);
        }
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

}  // namespace orvex::test_support
