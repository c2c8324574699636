// The script bridge between the pages and the native side: the bridge script each window's main
// frame gets, the page messages (checked for the window's token and our own origin), their
// answers, the events sent to the pages, and the shell's own operations.
#include <atomic>
#include <random>

#include "logging/logging.hpp"
#include "platform/dirs.hpp"
#include "shell/shell_impl.hpp"

extern const char* const orvex_bridge_js;

namespace orvex::shell::impl {
namespace {

namespace log = orvex::logging;
using detail::OpResult;

constexpr std::size_t max_queued_events = 1000;

std::string random_token() {
    std::random_device rd;
    std::string out;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += hex[rd() & 15];
    return out;
}

void replace_all(std::string& s, std::string_view what, const std::string& with) {
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
        s.replace(pos, what.size(), with);
    }
}

std::string text_arg(const json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class ReplyResponder final : public Responder {
  public:
    ReplyResponder(MainThread& main, WebKitScriptMessageReply* reply, JSCContext* ctx)
        : main_(main),
          reply_(webkit_script_message_reply_ref(reply)),
          ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
    ~ReplyResponder() override { settle(json{{"err", "the call ended without an answer"}}); }
    void resolve(const json& value) override { settle(json{{"ok", value}}); }
    void reject(const std::string& error) override { settle(json{{"err", error}}); }

  private:
    void settle(json envelope) {
        if (done_.exchange(true)) return;
        auto text = std::make_shared<std::string>(dump(envelope));
        auto* reply = reply_;
        auto* ctx = ctx_;
        auto answer = [reply, ctx, text] {
            JSCValue* v = jsc_value_new_string(ctx, text->c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        };
        // On the main thread at once, so an answer and the events around it keep their order.
        if (main_.is_current()) {
            answer();
        } else {
            main_.post(std::move(answer));
        }
    }
    MainThread& main_;
    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    std::atomic<bool> done_{false};
};

}  // namespace

struct BridgeCallbacks {
    static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
        g_shell->on_script_message(*static_cast<Window*>(data), value, reply);
        return TRUE;
    }
};

std::string Shell::install_bridge(Window& w) {
    w.token = random_token();
    // Each window has its own content manager: its bridge script knows the window's label and
    // token, and a message names its sender by the manager it arrives on.
    w.ucm = webkit_user_content_manager_new();
    std::string script = orvex_bridge_js;
    replace_all(script, "__ORVEX_HANDLER__", dump(handler_name));
    replace_all(script, "__ORVEX_TOKEN__", dump(w.token));
    replace_all(script, "__ORVEX_LABEL__", dump(w.label));
    replace_all(script, "__ORVEX_SHELL_CMD__", dump(std::string(detail::shell_command)));
    const gchar* allow[] = {"orvex://localhost/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w.ucm, user_script);
    webkit_user_script_unref(user_script);
    std::string signal = std::string("script-message-with-reply-received::") + handler_name;
    g_signal_connect(w.ucm, signal.c_str(), G_CALLBACK(BridgeCallbacks::script_message), &w);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm, handler_name,
                                                                                nullptr)) {
        return "could not register the script bridge of window " + w.label;
    }
    return {};
}

void Shell::deliver(Window& w, const std::string& event, const json& payload) {
    std::string script =
        "window.__ORVEX_EMIT__&&window.__ORVEX_EMIT__(" +
        dump(json{{"event", event}, {"payload", payload}, {"windowLabel", w.label}}) + ")";
    if (w.bridge_ready && is_own_uri(webkit_web_view_get_uri(w.view))) {
        evaluate(w, script);
        return;
    }
    if (w.pending.size() >= max_queued_events) {
        w.pending.pop_front();
        log::warn(log::target::app,
                  "window " + w.label + " has not taken its events; the oldest is dropped");
    }
    w.pending.push_back(std::move(script));
}
void Shell::evaluate(Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, "orvex://localhost/__bridge__", nullptr, nullptr,
                                        nullptr);
}
void Shell::bridge_ready(Window& w) {
    w.bridge_ready = true;
    while (!w.pending.empty()) {
        evaluate(w, w.pending.front());
        w.pending.pop_front();
    }
}

void Shell::on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto refuse = [&](const std::string& reason) {
        log::warn(log::target::app, "bridge: window " + w.label + ": " + reason);
        webkit_script_message_reply_return_error_message(reply, reason.c_str());
    };
    // Only the shell's own script, placed in the main frame of our own pages, knows the token;
    // other frames reach the handler too, but not with it.
    if (!jsc_value_is_array(value)) return refuse("bridge message refused: unknown sender");
    JSCValue* token = jsc_value_object_get_property_at_index(value, 0);
    JSCValue* text_value = jsc_value_object_get_property_at_index(value, 1);
    bool shaped = jsc_value_is_string(token) && jsc_value_is_string(text_value);
    gchar* token_text = shaped ? jsc_value_to_string(token) : nullptr;
    bool known = token_text && w.token == token_text;
    g_free(token_text);
    g_object_unref(token);
    if (!known) {
        g_object_unref(text_value);
        return refuse("bridge message refused: unknown sender");
    }
    if (!is_own_uri(webkit_web_view_get_uri(w.view))) {
        g_object_unref(text_value);
        return refuse("bridge message refused: the page is not orvex://localhost");
    }
    gchar* raw = jsc_value_to_string(text_value);
    g_object_unref(text_value);
    std::string_view text(raw ? raw : "");
    auto parsed = detail::parse_message(text);
    g_free(raw);
    if (parsed.error) return refuse(*parsed.error);

    auto responder = std::make_shared<ReplyResponder>(main_, reply, jsc_value_get_context(value));
    json& msg = parsed.value;
    std::string cmd = msg["cmd"].get<std::string>();
    if (cmd == detail::shell_command) {
        shell_op(w, msg, responder);
        return;
    }
    if (!handlers_.invoke) {
        responder->reject("command " + cmd + " not found");
        return;
    }
    try {
        handlers_.invoke(*this, InvokeCall{std::move(cmd), std::move(msg), w.label, responder});
    } catch (const std::exception& ex) {
        log::error(log::target::app, std::string("invoke handler failed: ") + ex.what());
        responder->reject(std::string("internal error: ") + ex.what());
    }
}

void Shell::shell_op(Window& w, const json& msg, std::shared_ptr<Responder> responder) {
    const std::string op = text_arg(msg, "op");
    auto answer = [&](const OpResult& r) {
        if (r.error) {
            responder->reject(*r.error);
        } else {
            responder->resolve(r.value);
        }
    };
    if (window_op(w, op, msg, responder)) return;
    if (op == "bridge.ready") {
        bridge_ready(w);
        responder->resolve(nullptr);
    } else if (op == "fs.exists" || op == "fs.readTextFile" || op == "fs.readBinaryFile" ||
               op == "fs.readDir") {
        auto path_it = msg.find("path");
        if (path_it == msg.end() || !path_it->is_string() || path_it->get<std::string>().empty()) {
            responder->reject(op + " needs a path");
            return;
        }
        std::string path = path_it->get<std::string>();
        if (!detail::scope_allows(settings_.scopes.fs_scope, path)) {
            responder->reject("path not allowed on the configured scope: " + path);
            return;
        }
        bool recursive = msg.value("recursive", false);
        // Files and folders are read off the main thread: a large folder must not hold the windows.
        std::thread([op, path, recursive, responder] {
            OpResult r = op == "fs.exists"           ? detail::fs_exists(path)
                         : op == "fs.readTextFile"   ? detail::fs_read_text(path)
                         : op == "fs.readBinaryFile" ? detail::fs_read_binary_base64(path)
                                                     : detail::fs_read_dir(path, recursive);
            if (r.error) {
                responder->reject(*r.error);
            } else {
                responder->resolve(r.value);
            }
        }).detach();
    } else if (op == "path.join") {
        auto parts = msg.find("parts");
        std::vector<std::string> list;
        if (parts != msg.end() && parts->is_array()) {
            for (const auto& p : *parts) {
                if (!p.is_string()) {
                    responder->reject("path.join takes texts only");
                    return;
                }
                list.push_back(p.get<std::string>());
            }
        }
        responder->resolve(detail::path_join(list));
    } else if (op == "path.localDataDir") {
        auto dir = platform::local_data_dir();
        answer(dir ? OpResult::ok(dir->string()) : OpResult::fail("no local data folder"));
    } else if (op == "path.tempDir") {
        auto dir = platform::user_temp_dir();
        answer(dir ? OpResult::ok(dir->string())
                   : OpResult::fail("no temporary folder of this user"));
    } else if (op == "path.extname") {
        auto ext = detail::path_extname(text_arg(msg, "path"));
        answer(ext ? OpResult::ok(*ext) : OpResult::fail("the path has no extension"));
    } else if (op == "dialog.open") {
        auto options = msg.find("options");
        open_dialog(w, options != msg.end() && options->is_object() ? *options : json::object(),
                    responder);
    } else if (op == "notification.isPermissionGranted") {
        responder->resolve(true);
    } else if (op == "notification.requestPermission") {
        responder->resolve("granted");
    } else if (op == "notification.send") {
        send_notification(text_arg(msg, "title"), text_arg(msg, "body"));
        responder->resolve(nullptr);
    } else if (op == "process.exit") {
        auto code = msg.find("code");
        int c = code != msg.end() && code->is_number_integer() ? code->get<int>() : 0;
        finish(c);
    } else if (op == "app.getVersion") {
        responder->resolve(settings_.version);
    } else if (op == "app.getName") {
        responder->resolve(settings_.product_name);
    } else if (op == "cli.getMatches") {
        responder->resolve(detail::cli_matches(settings_.cli_switches, args_));
    } else {
        responder->reject("unknown shell operation " + op);
    }
}

}  // namespace orvex::shell::impl
