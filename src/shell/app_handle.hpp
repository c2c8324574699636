// The application handle: what the modules behind the commands (and the tray's handler) are given
// to reach the windows, the tray and the application-wide state. Apart from shell.hpp so that they
// need neither the settings nor the shell's start.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "protocol/events.hpp"
#include "result/expected.hpp"

namespace orvex::shell {

// Application-wide values registered before the shell runs; commands look them up by type.
class StateRegistry {
  public:
    template <typename T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        values_.emplace(std::type_index(typeid(T)), std::move(value));
    }
    template <typename T>
    std::shared_ptr<T> get() const {
        auto any = get(std::type_index(typeid(T)));
        return std::static_pointer_cast<T>(any);
    }
    std::shared_ptr<void> get(std::type_index type) const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(type);
        return it == values_.end() ? nullptr : it->second;
    }

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

struct MenuItem {
    std::string id;  // empty for a separator
    std::string title;
    static MenuItem separator() { return {}; }
    bool is_separator() const { return id.empty() && title.empty(); }
};

// The failure of an operation on a window that does not exist.
inline orvex::Unexpected<std::string> no_window(std::string_view window) {
    return orvex::unexpected("no window with label `" + std::string(window) + "`");
}

// The application handle. Every member may be called from any thread; work on windows and the tray
// is carried out on the main thread (calls from other threads wait for it where a result is due).
class AppHandle {
  public:
    virtual ~AppHandle() = default;
    // Emit an event to every window. What can be known at once is answered: the reason it cannot
    // be delivered (no window at all, a payload that cannot be serialised), else none. Delivery
    // itself happens on the main thread later. Only an event of the list (protocol/events.hpp).
    virtual orvex::Status emit(events::Event event, const nlohmann::json& payload) = 0;
    // Emit an event to one window only; the error no_window() gives when no such window exists.
    virtual orvex::Status emit_to(std::string_view window, events::Event event,
                                  const nlohmann::json& payload) = 0;
    virtual bool window_exists(std::string_view window) = 0;
    // Show the window, restore it if minimised, give it the focus; no_window() when it does not
    // exist.
    virtual orvex::Status show_window(std::string_view window) = 0;
    // Close (destroy) the window; no_window() when it does not exist.
    virtual orvex::Status close_window(std::string_view window) = 0;
    // Replace the tray icon's whole menu.
    virtual void set_tray_menu(std::vector<MenuItem> items) = 0;
    // Run the clean-up before exit (the tray icon is removed) and end the process with `code`.
    [[noreturn]] virtual void exit(int code) = 0;
    // The folder holding the launcher's executable; none when it cannot be found out.
    virtual std::optional<std::filesystem::path> resource_dir() = 0;
    // The application-wide values registered before the shell ran.
    virtual StateRegistry& state() = 0;
};

enum class TrayEventKind { LeftClick, RightClick, DoubleClick, MenuItemClick };
struct TrayEvent {
    TrayEventKind kind;
    std::string menu_id;  // for MenuItemClick
};

}  // namespace orvex::shell
