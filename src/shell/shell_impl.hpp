// The shell: the application handle, and the owner of the web context, the windows, the tray and
// the bridge. Only the shell's own files include this; everything else comes in through shell.hpp.
// Everything that touches GTK runs on the main thread; other threads come in through MainThread
// and, where an answer is due, wait for it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"
#include "shell/web_context.hpp"
#include "shell/window.hpp"

namespace orvex::shell::impl {

class Shell final : public AppHandle {
  public:
    // Main thread, after GTK is up.
    Shell(const CompiledSettings& settings, Handlers handlers, std::shared_ptr<StateRegistry> state,
          std::vector<std::string> args, bool automation);

    // Main thread: the web context, the tray icon, the windows in their order, the setup hook,
    // then the event loop. Answers only when the shell could not start or run, with the reason.
    orvex::Status start();

    // --- AppHandle: any thread -----------------------------------------------------------------
    orvex::Status emit(events::Event event, const nlohmann::json& payload) override;
    orvex::Status emit_to(std::string_view window, events::Event event,
                          const nlohmann::json& payload) override;
    bool window_exists(std::string_view window) override;
    orvex::Status show_window(std::string_view window) override;
    orvex::Status close_window(std::string_view window) override;
    void set_tray_menu(std::vector<MenuItem> items) override;
    [[noreturn]] void exit(int code) override;
    std::optional<std::filesystem::path> resource_dir() override;
    StateRegistry& state() override { return *state_; }

    // --- for the shell's own types: main thread -----------------------------------------------
    MainThread& main() { return main_; }
    WebContext& web() { return *web_; }
    Bridge& bridge() { return bridge_; }
    const CompiledSettings& settings() const { return settings_; }
    const std::vector<std::string>& args() const { return args_; }
    // Whether `w` is still one of the windows.
    bool holds(const Window* w) const;
    // A window's page finished loading, or failed to.
    void page_loaded(Window& w);
    // A window is being destroyed: it is forgotten (and deleted); the last one gone ends the
    // process with 0.
    void window_gone(Window& w);

  private:
    Window* find(std::string_view label);
    void load_deferred();
    [[noreturn]] void finish(int code);
    void shut_down_web_processes();
    [[noreturn]] static void finish_here(int code);

    const CompiledSettings& settings_;
    std::function<void(AppHandle&)> setup_;
    std::function<void(AppHandle&, const TrayEvent&)> on_tray_;
    std::shared_ptr<StateRegistry> state_;
    const std::vector<std::string> args_;
    const bool automation_;
    MainThread main_;
    Bridge bridge_;
    std::unique_ptr<WebContext> web_;
    std::unique_ptr<Tray> tray_;
    WindowList windows_;
    std::atomic<std::size_t> window_count_{0};  // windows_.size(), readable from any thread
    bool trim_due_ = true;
    bool finishing_ = false;
};

}  // namespace orvex::shell::impl
