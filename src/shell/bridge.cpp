/*
 * Connects each window's pages to the native side. attach gives a window its own content manager
 * holding the bridge script, filled in with the handler name, the window's token and label, and
 * the operation list. It also registers a reply-capable message handler whose signal carries the
 * window; detach undoes this. Each message comes through Callbacks::script_message to receive,
 * which checks its shape, token and page address, parses it and wraps the reply in a
 * ReplyResponder. Shell commands go to the operation map built in the constructor, all others to
 * the invoke handler, and exceptions from either become rejections.
 */
#include "shell/bridge.hpp"

#include <atomic>
#include <random>

#include "logging/logging.hpp"
#include "protocol/events.hpp"
#include "shell/shell_impl.hpp"
#include "shell/window.hpp"
#include "shell/window_operation_list.hpp"

extern const char* const orvex_bridge_js;

namespace orvex::shell::impl {
namespace {

using nlohmann::json;

constexpr const char* handler_name = "orvex";

// 32 hex digits, each taken from the low four bits of a random_device draw, give 128 random bits
// per window token.
std::string random_token() {
    std::random_device rd;
    std::string out;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += hex[rd() & 15];
    return out;
}

void replace_all(std::string& s, std::string_view what, const std::string& with) {
    // The next search starts after the inserted text, so a replacement that itself contains `what`
    // is not matched again and cannot loop.
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
        s.replace(pos, what.size(), with);
    }
}

// Settles a page's promise exactly once, from any thread, holding its own references to the reply
// and the JS context until the answer is given.
class ReplyResponder final : public Responder {
  public:
    ReplyResponder(MainThread& main, WebKitScriptMessageReply* reply, JSCContext* ctx)
        : main_(main),
          reply_(webkit_script_message_reply_ref(reply)),
          ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
    // A responder dropped without an answer still settles the promise, with an error; after an
    // earlier settle this does nothing.
    ~ReplyResponder() override { settle(json{{"err", "the call ended without an answer"}}); }
    void resolve(const json& value) override { settle(json{{"ok", value}}); }
    void reject(const std::string& error) override { settle(json{{"err", error}}); }

  private:
    void settle(json envelope) {
        // exchange lets only the first caller through, so a resolve, a reject and the destructor
        // cannot answer twice or release the references twice.
        if (done_.exchange(true)) return;
        auto text = std::make_shared<std::string>(page_json(envelope));
        auto* reply = reply_;
        auto* ctx = ctx_;
        // The lambda copies the raw pointers and the shared text, so it stays usable after the
        // responder is destroyed; it releases the two references taken in the constructor.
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

struct Bridge::Callbacks {
    static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer window) {
        auto& w = *static_cast<Window*>(window);
        w.shell().bridge().receive(w, value, reply);
        // TRUE tells WebKit the reply is taken care of here; receive answers it either at once
        // with an error or later through a responder.
        return TRUE;
    }
};

Bridge::Bridge(Shell& shell, InvokeHandler invoke) : shell_(shell), invoke_(std::move(invoke)) {
    // Both tables fill one map; a name found twice keeps its first row, so a window operation wins
    // over a shell operation of the same name.
    for (auto table : {window_operations(), shell_operations()}) {
        for (const auto& op : table) operations_.emplace(op.name, op.run);
    }
}

orvex::Expected<Bridge::End> Bridge::attach(Window& w) {
    End end{nullptr, random_token()};
    // Each window has its own content manager: its bridge script knows the window's label and
    // token, and a message names its sender by the manager it arrives on.
    end.content = webkit_user_content_manager_new();
    std::string script = orvex_bridge_js;
    replace_all(script, "__ORVEX_HANDLER__", page_json(handler_name));
    replace_all(script, "__ORVEX_TOKEN__", page_json(end.token));
    replace_all(script, "__ORVEX_LABEL__", page_json(w.label()));
    replace_all(script, "__ORVEX_SHELL_CMD__", page_json(std::string(detail::shell_command)));
    replace_all(script, "__ORVEX_WINDOW_OPERATIONS__", std::string(window_operation_list));
    replace_all(script, "__ORVEX_FILE_DROP_EVENT__",
                page_json(std::string(events::file_drop.text())));
    const gchar* allow[] = {"orvex://localhost/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(end.content, user_script);
    webkit_user_script_unref(user_script);
    std::string signal = std::string("script-message-with-reply-received::") + handler_name;
    // The window pointer is the signal's user data, which is also how detach and the failure path
    // below find the handler to disconnect.
    g_signal_connect(end.content, signal.c_str(), G_CALLBACK(Callbacks::script_message), &w);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            end.content, handler_name, nullptr)) {
        g_signal_handlers_disconnect_by_data(end.content, &w);
        g_object_unref(end.content);
        return unexpected("could not register the script bridge of window " + w.label());
    }
    return end;
}

void Bridge::detach(Window& w, WebKitUserContentManager* content) {
    g_signal_handlers_disconnect_by_data(content, &w);
    webkit_user_content_manager_unregister_script_message_handler(content, handler_name);
    g_object_unref(content);
}

void Bridge::receive(Window& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto refuse = [&](const std::string& reason) {
        logging::warn(logging::target::app, "bridge: window " + w.label() + ": " + reason);
        webkit_script_message_reply_return_error_message(reply, reason.c_str());
    };
    // Only the shell's own script, placed in the main frame of our own pages, knows the token;
    // other frames reach the handler too, but not with it.
    if (!jsc_value_is_array(value)) return refuse("bridge message refused: unknown sender");
    JSCValue* token = jsc_value_object_get_property_at_index(value, 0);
    JSCValue* text_value = jsc_value_object_get_property_at_index(value, 1);
    bool shaped = jsc_value_is_string(token) && jsc_value_is_string(text_value);
    gchar* token_text = shaped ? jsc_value_to_string(token) : nullptr;
    // A missing or non-string element leaves token_text null, which is refused the same way as a
    // wrong token.
    bool known = token_text && w.token() == token_text;
    g_free(token_text);
    g_object_unref(token);
    if (!known) {
        g_object_unref(text_value);
        return refuse("bridge message refused: unknown sender");
    }
    // The view's current address is checked, so a window that has navigated away from its own
    // pages is refused even with the right token.
    if (!is_own_uri(webkit_web_view_get_uri(w.view()))) {
        g_object_unref(text_value);
        return refuse("bridge message refused: the page is not orvex://localhost");
    }
    gchar* raw = jsc_value_to_string(text_value);
    g_object_unref(text_value);
    std::string_view text(raw ? raw : "");
    auto parsed = detail::parse_message(text);
    g_free(raw);
    // Refusals up to here answer the reply directly, since no responder exists yet to take its
    // reference.
    if (!parsed) return refuse(parsed.error());

    auto responder =
        std::make_shared<ReplyResponder>(shell_.main(), reply, jsc_value_get_context(value));
    json& msg = *parsed;
    std::string cmd = msg["cmd"].get<std::string>();
    if (cmd == detail::shell_command) {
        run_operation(w, msg, std::move(responder));
        return;
    }
    if (!invoke_) {
        responder->reject("command " + cmd + " not found");
        return;
    }
    try {
        // The command and message are moved into the call, and the responder is shared so the
        // handler may answer later from another thread.
        invoke_(shell_, InvokeCall{std::move(cmd), std::move(msg), w.label(), responder});
    } catch (const std::exception& ex) {
        logging::error(logging::target::app, std::string("invoke handler failed: ") + ex.what());
        // If the handler answered before throwing, this rejection is ignored, because a responder
        // settles only once.
        responder->reject(std::string("internal error: ") + ex.what());
    }
}

void Bridge::run_operation(Window& w, const json& msg, std::shared_ptr<Responder> responder) {
    // A missing or non-text op reads as empty and ends in the unknown-operation rejection.
    const std::string op = text_arg(msg, "op");
    auto it = operations_.find(op);
    if (it == operations_.end()) {
        responder->reject("unknown shell operation " + op);
        return;
    }
    // An argument of the wrong kind throws from the body; it must not end the whole program.
    try {
        it->second(OpCall{op, w, msg, shell_.settings(), shell_.args(), shell_, responder});
    } catch (const std::exception& ex) {
        logging::error(logging::target::app, "shell operation " + op + " failed: " + ex.what());
        responder->reject(std::string("internal error: ") + ex.what());
    }
}

}  // namespace orvex::shell::impl
