// The shell's own operations, the ones page script reaches through window.__ORVEX__ beside invoke
// and event: one table of rows per source file, each row the operation's name (as bridge.js sends
// it) and its body, which reads its arguments itself. Adding an operation is a row here and its
// wrapper in bridge.js. The bodies run on the main thread; an answer may come later from any
// thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/without_gtk.hpp"

namespace orvex::shell::impl {

class Window;

// One call of a shell operation.
struct OpCall {
    std::string_view op;
    Window& window;             // the calling window
    const nlohmann::json& msg;  // its arguments, beside "op" and the bridge's own keys
    const CompiledSettings& settings;
    const std::vector<std::string>& args;  // the command line, without --automation
    AppHandle& app;
    std::shared_ptr<Responder> responder;  // settles the page's promise

    void resolve(const nlohmann::json& value = nullptr) const { responder->resolve(value); }
    void reject(const std::string& error) const { responder->reject(error); }
    void answer(const Answer& r) const { responder->settle(r); }
};

// The text argument `key`; empty when it is missing or no text.
inline std::string text_arg(const nlohmann::json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Operation {
    using Run = void (*)(const OpCall&);
    std::string_view name;
    Run run;
};

// The "window.*" operations on the calling window (window_operations.cpp).
std::span<const Operation> window_operations();
// The others: files, paths, dialogs, notifications, the process, the application, the command line
// and the bridge's own readiness (app_operations.cpp).
std::span<const Operation> shell_operations();

}  // namespace orvex::shell::impl
