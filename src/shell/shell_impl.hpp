// What the shell's own files share: the Shell object, its windows and the main-thread queue. Only
// the shell's files include this header; everything else comes in through shell.hpp.
//
// The shell is kept in rooms, one file each, by concern:
//   shell.cpp    start, the application handle, threads, exit
//   windows.cpp  windows and navigation: web context, window creation, window operations, drops
//   assets.cpp   the orvex:// asset scheme
//   bridge.cpp   the script bridge: page messages, their answers, events, the shell's operations
//   tray.cpp     the tray icon and its menu
//   dialogs.cpp  file dialogs and desktop notifications
//
// Everything that touches GTK runs on the main thread; other threads come in through MainQueue
// (post) and, where an answer is due, wait for it.
#pragma once

#include <atomic>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/assets.hpp"
#include "shell/main_thread.hpp"
#include "shell/ops.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace orvex::shell::impl {

using nlohmann::json;

inline constexpr std::string_view origin_prefix = "orvex://localhost/";
inline constexpr const char* handler_name = "orvex";

inline std::string dump(const json& v) {
    return v.dump(-1, ' ', true, json::error_handler_t::replace);
}

inline bool is_own_uri(const char* uri) {
    return uri && std::string_view(uri).substr(0, origin_prefix.size()) == origin_prefix;
}

struct Window {
    std::string label;
    GtkWidget* gtk = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    std::string token;
    bool resizable = false;
    bool bridge_ready = false;
    std::deque<std::string> pending;  // event scripts waiting for the page's bridge
    // The start page of a hidden window, loaded once the visible page has loaded (see
    // load_deferred) or when the window is shown, whichever comes first.
    std::string deferred_url;
    // The last button press on the view: a drag region starts the window move with it.
    bool has_press = false;
    guint press_button = 0;
    gint press_x = 0, press_y = 0;
    guint32 press_time = 0;
    // Files dropped from outside, collected between drag-drop and drag-data-received.
    bool drop_pending = false;
};

class Shell;
extern Shell* g_shell;

class Shell final : public AppHandle {
  public:
    Shell(const CompiledSettings& settings, Handlers handlers, std::shared_ptr<StateRegistry> state,
          std::vector<std::string> args, bool automation);

    std::string start();

    // --- AppHandle (shell.cpp) ----------------------------------------------------------------
    std::optional<std::string> emit(std::string_view event, const json& payload) override;
    bool emit_to(std::string_view window, std::string_view event, const json& payload) override;
    bool window_exists(std::string_view window) override;
    bool show_window(std::string_view window) override;
    bool close_window(std::string_view window) override;
    void set_tray_menu(std::vector<MenuItem> items) override;
    [[noreturn]] void exit(int code) override;
    std::optional<std::filesystem::path> resource_dir() override;
    StateRegistry& state() override { return *state_; }

  private:
    // --- threads (shell.cpp) ------------------------------------------------------------------
    bool on_main_thread() const { return main_.is_current(); }
    void post(std::function<void()> fn) { main_.post(std::move(fn)); }
    template <typename F>
    auto on_main(F&& fn) -> decltype(fn()) {
        return main_.call(std::forward<F>(fn));
    }

    // --- exit (shell.cpp) ---------------------------------------------------------------------
    [[noreturn]] void finish(int code);
    void shut_down_web_processes();
    [[noreturn]] static void finish_here(int code);

    // --- windows and navigation (windows.cpp) -------------------------------------------------
    Window* find(std::string_view label);
    Window* find_view(WebKitWebView* view);
    WebKitWebContext* create_context();
    std::string create_window(const WindowSettings& ws);
    void window_destroyed(Window* w);
    void install_drop_target(Window& w);
    // Adds the rule that refuses outside top-level documents to the window's pages (once it is
    // compiled; the first window starts that).
    void refuse_outside_documents(Window& w);
    // Starts the loads that waited for the visible page (all of them, or the one window's).
    void load_deferred(Window* only = nullptr);
    // A "window.*" operation of the bridge; false when `op` is none of them.
    bool window_op(Window& w, const std::string& op, const json& msg,
                   const std::shared_ptr<Responder>& responder);

    // --- script bridge (bridge.cpp) -----------------------------------------------------------
    // Gives the window its content manager, with the bridge script and the message handler.
    std::string install_bridge(Window& w);
    void on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void shell_op(Window& w, const json& msg, std::shared_ptr<Responder> responder);
    void deliver(Window& w, const std::string& event, const json& payload);
    static void evaluate(Window& w, const std::string& script);
    void bridge_ready(Window& w);

    // --- dialogs and notifications (dialogs.cpp) ----------------------------------------------
    void open_dialog(Window& w, const json& options, std::shared_ptr<Responder> responder);
    void send_notification(const std::string& title, const std::string& body);

    const CompiledSettings& settings_;
    Handlers handlers_;
    std::shared_ptr<StateRegistry> state_;
    std::vector<std::string> args_;
    bool automation_;
    MainThread main_;
    AssetScheme assets_;
    WebKitWebContext* context_ = nullptr;
    WebKitSettings* web_settings_ = nullptr;
    std::vector<std::unique_ptr<Window>> windows_;
    WebKitUserContentFilter* outside_rule_ = nullptr;
    bool outside_rule_asked_ = false;
    std::atomic<std::size_t> window_count_{0};  // windows_.size(), readable from any thread
    bool finishing_ = false;
    std::unique_ptr<Tray> tray_;

    // The static trampolines for the GTK and WebKit signals, one set in each room.
    friend struct WindowCallbacks;
    friend struct BridgeCallbacks;
};

}  // namespace orvex::shell::impl
