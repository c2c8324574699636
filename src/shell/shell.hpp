// The webview window shell: GTK3 + WebKitGTK windows, the tray icon, the orvex:// asset scheme and
// the script bridge. This header is the only way in; it carries no GTK type, so modules that talk
// to the shell need not link GTK (only orvex_shell does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result/expected.hpp"
#include "shell/app_handle.hpp"

namespace orvex::shell {

struct WindowSettings {
    std::string label;
    std::string url;  // start page, a path below the asset root ("/login")
    std::string title;
    int width = 800;  // inner size, logical pixels
    int height = 600;
    bool visible = true;
    bool focus = true;
    bool resizable = false;
    bool decorations = false;
    bool transparent = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool file_drop = true;
};

struct Image {
    std::span<const std::uint8_t> rgba;  // 8 bits each for red, green, blue, alpha, row after row
    int width = 0;
    int height = 0;
};

// One embedded interface file: its path below the asset root and its Brotli-compressed bytes.
struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> brotli;
    std::size_t decoded_size = 0;
};

// A command-line switch the interface can ask for ("cli.getMatches").
struct CliSwitch {
    std::string name;        // long form, given with two dashes
    std::string short_name;  // short form, given with one dash
};

// Bridge scopes: which paths the page's file operations may touch (globs; "**" is every path).
struct BridgeScopes {
    std::vector<std::string> fs_scope;
    std::vector<std::string> asset_protocol_scope;
    bool shell_open = false;
};

struct CompiledSettings {
    std::string product_name;
    std::string version;  // already checked to be a semantic version
    std::string identifier;
    // The class of every window (X11 WM_CLASS, both its parts), however the program was started:
    // the desktop entry names it (StartupWMClass), so panels can tie the windows to the entry.
    std::string window_class;
    std::string author;
    std::string description;
    std::vector<WindowSettings> windows;  // created in this order
    Image tray_icon;
    Image window_icon;
    std::vector<CliSwitch> cli_switches;
    BridgeScopes scopes;
    std::span<const AssetEntry> assets;
    std::string global_script_hash;
    std::string dev_url;
};

// What a command or a shell operation answers the page: a JSON value (nullptr when there is
// nothing to tell), or the error text that rejects the call (unexpected(text): a JSON value can be
// made of a text).
using Answer = orvex::Expected<nlohmann::json>;

// Settles one page promise exactly once; later calls are ignored. Callable from any thread.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual void resolve(const nlohmann::json& value) = 0;
    virtual void reject(const std::string& error) = 0;
    void settle(const Answer& answer) {
        if (answer) {
            resolve(*answer);
        } else {
            reject(answer.error());
        }
    }
};

// One invoke call from page script that is not the shell's own.
struct InvokeCall {
    std::string cmd;
    nlohmann::json args;  // the message object: argument keys beside "cmd", "callback", "error"
    std::string window;   // label of the calling window
    std::shared_ptr<Responder> responder;
};

struct Handlers {
    std::function<void(AppHandle&, const TrayEvent&)> tray;
    std::function<void(AppHandle&, InvokeCall)> invoke;
    // Called once on the main thread after the tray icon and every window exist.
    std::function<void(AppHandle&)> setup;
};

// Turns a relative resource path into one below the resource folder: ".." becomes "_up_", a root
// "_root_", "." and drive prefixes are dropped.
std::filesystem::path resolve_resource(const std::filesystem::path& resource_dir,
                                       const std::filesystem::path& relative);

// Runs the shell on the calling (main) thread: creates the tray icon (no menu), the windows in
// their order, calls the setup hook, then runs the event loop. Ends the process itself on its exit
// paths; returns only when the shell failed to start or run, with the error text.
orvex::Status run(const CompiledSettings& settings, Handlers handlers,
                  std::shared_ptr<StateRegistry> state, int argc, char** argv);

}  // namespace orvex::shell
