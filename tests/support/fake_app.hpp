// Stand-ins for the shell's application handle and for a call's responder: they record what the
// code under test asks of them. Events and answers may come from any thread; the waits take
// them from the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace orvex::test_support {

// How long a wait for an event or an answer may take before it fails the test.
inline constexpr std::chrono::seconds wait_limit{10};

struct RecordedEvent {
    std::string window;  // empty: to all windows
    std::string event;
    nlohmann::json payload;
};

class FakeApp : public shell::AppHandle {
  public:
    // Read directly only where no other thread emits; wait_event otherwise.
    std::vector<RecordedEvent> events;
    std::vector<std::vector<shell::MenuItem>> menus;
    std::vector<std::string> shown, closed;
    std::vector<std::string> windows{"main", "splashscreen"};
    bool emit_fails = false;  // every emit_to reports failure, as for a window that went away
    std::optional<std::filesystem::path> resources = std::filesystem::path("/opt/orvex");
    std::function<void(const RecordedEvent&)> on_emit;  // sees each event as it is recorded
    shell::StateRegistry registry;

    // Every window gone: none exists, none can be shown or closed, no event reaches one.
    void lose_windows() {
        windows.clear();
        emit_fails = true;
    }

    orvex::Status emit(orvex::events::Event e, const nlohmann::json& p) override {
        record({"", std::string(e.text()), p});
        return {};
    }
    orvex::Status emit_to(std::string_view w, orvex::events::Event e,
                          const nlohmann::json& p) override {
        if (emit_fails) return shell::no_window(w);
        (void)p.dump();  // the shell serialises the payload: this throws on text that is no UTF-8
        record({std::string(w), std::string(e.text()), p});
        return {};
    }
    bool window_exists(std::string_view w) override {
        for (auto& x : windows)
            if (x == w) return true;
        return false;
    }
    orvex::Status show_window(std::string_view w) override {
        if (!window_exists(w)) return shell::no_window(w);
        shown.emplace_back(w);
        return {};
    }
    orvex::Status close_window(std::string_view w) override {
        if (!window_exists(w)) return shell::no_window(w);
        closed.emplace_back(w);
        std::erase(windows, std::string(w));
        return {};
    }
    void set_tray_menu(std::vector<shell::MenuItem> items) override {
        menus.push_back(std::move(items));
    }
    [[noreturn]] void exit(int code) override {
        throw std::runtime_error("exit " + std::to_string(code));
    }
    std::optional<std::filesystem::path> resource_dir() override { return resources; }
    shell::StateRegistry& state() override { return registry; }

    // Waits for the n-th (from 0) recorded event and returns it; throws when none comes in time.
    RecordedEvent wait_event(std::size_t n) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, wait_limit, [&] { return events.size() > n; }))
            throw std::runtime_error("no event " + std::to_string(n) + " emitted");
        return events[n];
    }
    std::size_t event_count() {
        std::lock_guard lock(m_);
        return events.size();
    }

  private:
    void record(RecordedEvent e) {
        std::lock_guard lock(m_);
        events.push_back(std::move(e));
        if (on_emit) on_emit(events.back());
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
};

// Captures how a call was settled (the first settlement counts); waits for asynchronous
// settlement.
class RecordingResponder : public shell::Responder {
  public:
    void resolve(const nlohmann::json& v) override { settle(v, std::nullopt); }
    void reject(const std::string& e) override { settle(nullptr, e); }
    // False when the call was not settled in time.
    bool wait() {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, wait_limit, [&] { return count_ > 0; });
    }
    // Waits for the answer as the page sees it: the value, or the rejection as {"error": text}.
    // Throws when none comes in time.
    nlohmann::json answer() {
        if (!wait()) throw std::runtime_error("the command did not answer");
        std::lock_guard lock(m_);
        return error ? nlohmann::json{{"error", *error}} : value;
    }
    bool settled() { return count() > 0; }
    int count() {
        std::lock_guard l(m_);
        return count_;
    }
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
