// The script bridge between the pages and the native side: the bridge script each window's main
// frame gets (it knows the window's label and token), the checks every page message passes (the
// window's token, our own origin, a JSON object with a "cmd"), and where a message goes: the
// shell's own operations through their tables (operation_rows.hpp), any other command to the invoke
// handler. Everything here runs on the main thread; answers may come from any thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/operation_rows.hpp"
#include "shell/shell.hpp"

namespace orvex::shell::impl {

class Shell;
class Window;

inline constexpr std::string_view origin_prefix = "orvex://localhost/";

// True for an address of our own pages.
inline bool is_own_uri(const char* uri) {
    return uri && std::string_view(uri).substr(0, origin_prefix.size()) == origin_prefix;
}

// JSON text as the pages get it; text that is not UTF-8 is replaced, never refused.
inline std::string page_json(const nlohmann::json& v) {
    return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

class Bridge {
  public:
    using InvokeHandler = std::function<void(AppHandle&, InvokeCall)>;

    // The shell answers the calls that are no shell operation through `invoke` (none: every such
    // command is "not found").
    Bridge(Shell& shell, InvokeHandler invoke);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The window's end of the bridge: a content manager holding the bridge script and the message
    // handler, and the token that script sends.
    struct End {
        WebKitUserContentManager* content = nullptr;
        std::string token;
    };
    // Main thread. The error text when WebKit refuses the message handler.
    orvex::Expected<End> attach(Window& w);
    // Main thread: the content manager may outlive the view by a message or two; it no longer
    // reaches the window, and is let go.
    static void detach(Window& w, WebKitUserContentManager* content);

  private:
    struct Callbacks;
    void receive(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void run_operation(Window& w, const nlohmann::json& msg, std::shared_ptr<Responder> responder);

    Shell& shell_;
    InvokeHandler invoke_;
    std::unordered_map<std::string_view, Operation::Run> operations_;
};

}  // namespace orvex::shell::impl
