// The GTK3 + WebKitGTK shell. Everything that touches GTK runs on the main thread; other threads
// come in through MainQueue (post) and, where an answer is due, wait for it.
#include "shell/shell.hpp"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <random>
#include <thread>

#include "logging/logging.hpp"
#include "platform/dirs.hpp"
#include "shell/ops.hpp"

extern const char* const orvex_bridge_js;

namespace orvex::shell {
namespace {

namespace log = orvex::logging;
using detail::OpResult;
using nlohmann::json;

constexpr std::string_view origin_prefix = "orvex://localhost/";
constexpr const char* handler_name = "orvex";
constexpr std::size_t max_queued_events = 1000;

std::string dump(const json& v) {
    return v.dump(-1, ' ', true, json::error_handler_t::replace);
}

bool is_own_uri(const char* uri) {
    return uri && std::string_view(uri).substr(0, origin_prefix.size()) == origin_prefix;
}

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

// Work posted to the main thread, run in the order it was posted.
class MainQueue {
  public:
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(fn));
        if (!scheduled_) {
            scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
        }
    }

  private:
    static gboolean drain(gpointer self_ptr) {
        auto* self = static_cast<MainQueue*>(self_ptr);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->items_);
            self->scheduled_ = false;
        }
        for (auto& fn : batch) fn();
        return G_SOURCE_REMOVE;
    }
    std::mutex mutex_;
    std::deque<std::function<void()>> items_;
    bool scheduled_ = false;
};

struct Window {
    std::string label;
    GtkWidget* gtk = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    std::string token;
    bool resizable = false;
    bool bridge_ready = false;
    std::deque<std::string> pending;  // event scripts waiting for the page's bridge
    // The last button press on the view: a drag region starts the window move with it.
    bool has_press = false;
    guint press_button = 0;
    gint press_x = 0, press_y = 0;
    guint32 press_time = 0;
    // Files dropped from outside, collected between drag-drop and drag-data-received.
    bool drop_pending = false;
};

class Shell;
Shell* g_shell = nullptr;
std::thread::id g_main_thread;

class ReplyResponder final : public Responder {
  public:
    ReplyResponder(MainQueue& q, WebKitScriptMessageReply* reply, JSCContext* ctx)
        : queue_(q),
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
        if (std::this_thread::get_id() == g_main_thread) {
            answer();
        } else {
            queue_.post(std::move(answer));
        }
    }
    MainQueue& queue_;
    WebKitScriptMessageReply* reply_;
    JSCContext* ctx_;
    std::atomic<bool> done_{false};
};

class Shell final : public AppHandle {
  public:
    Shell(const CompiledSettings& settings, Handlers handlers, std::shared_ptr<StateRegistry> state,
          std::vector<std::string> args, bool automation)
        : settings_(settings),
          handlers_(std::move(handlers)),
          state_(std::move(state)),
          args_(std::move(args)),
          automation_(automation),
          main_thread_(std::this_thread::get_id()) {
        for (const auto& a : settings_.assets) assets_.emplace(a.path, &a);
    }

    std::string start();

    // --- AppHandle -------------------------------------------------------------------------
    void emit(std::string_view event, const json& payload) override {
        // On the main thread at once, as emit_to does: events keep the order they were emitted in.
        auto send = [this, ev = std::string(event), payload] {
            for (auto& w : windows_) deliver(*w, ev, payload);
        };
        if (on_main_thread()) {
            send();
        } else {
            post(std::move(send));
        }
    }
    bool emit_to(std::string_view window, std::string_view event, const json& payload) override {
        if (!on_main_thread()) {
            // Keeps the order of events posted from this thread; the answer needs the main thread.
            bool exists = window_exists(window);
            post([this, label = std::string(window), ev = std::string(event), payload] {
                if (auto* w = find(label)) deliver(*w, ev, payload);
            });
            return exists;
        }
        auto* w = find(window);
        if (!w) return false;
        deliver(*w, std::string(event), payload);
        return true;
    }
    bool window_exists(std::string_view window) override {
        return on_main([&] { return find(window) != nullptr; });
    }
    bool show_window(std::string_view window) override {
        return on_main([&] {
            auto* w = find(window);
            if (!w) return false;
            gtk_widget_show(w->gtk);
            gtk_window_deiconify(GTK_WINDOW(w->gtk));
            gtk_window_present(GTK_WINDOW(w->gtk));
            return true;
        });
    }
    bool close_window(std::string_view window) override {
        return on_main([&] {
            auto* w = find(window);
            if (!w) return false;
            gtk_widget_destroy(w->gtk);  // the destroy handler forgets it and may end the process
            return true;
        });
    }
    void set_tray_menu(std::vector<MenuItem> items) override {
        on_main([&] { replace_menu(items); });
    }
    [[noreturn]] void exit(int code) override {
        if (on_main_thread()) finish(code);
        post([this, code] { finish(code); });
        // The main thread may itself be waiting for this thread; do not wait for it forever.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        finish_here(code);
    }
    std::optional<std::filesystem::path> resource_dir() override {
        auto exe = platform::executable_path();
        if (!exe) return std::nullopt;
        return exe->parent_path();
    }
    StateRegistry& state() override { return *state_; }

  private:
    // --- threads ----------------------------------------------------------------------------
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    void post(std::function<void()> fn) { queue_.post(std::move(fn)); }
    template <typename F>
    auto on_main(F&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (on_main_thread()) return fn();
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    Window* find(std::string_view label) {
        for (auto& w : windows_) {
            if (w->label == label) return w.get();
        }
        return nullptr;
    }
    Window* find_view(WebKitWebView* view) {
        for (auto& w : windows_) {
            if (w->view == view) return w.get();
        }
        return nullptr;
    }

    // --- exit -------------------------------------------------------------------------------
    [[noreturn]] void finish(int code) {
        if (finishing_) finish_here(code);  // a second way out while the first one lingers
        finishing_ = true;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (tray_) gtk_status_icon_set_visible(tray_, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        // Let the display server see the icon go before the process does.
        gdk_display_flush(gdk_display_get_default());
        shut_down_web_processes();
        finish_here(code);
    }
    // The pages' local storage is written by WebKit's network process in batches, half a second
    // after a change. Close the pages, then stay one batch longer, so that a write made just before
    // the end is on disk before the process goes (and a launcher started right after reads it).
    void shut_down_web_processes() {
        while (!windows_.empty()) gtk_widget_destroy(windows_.back()->gtk);
        if (context_) {
            g_object_unref(context_);
            context_ = nullptr;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        while (std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    [[noreturn]] static void finish_here(int code) {
        std::fflush(nullptr);
        // No static destructors: worker threads of the runtime may still run.
        ::_exit(code);
    }

    // --- events -----------------------------------------------------------------------------
    void deliver(Window& w, const std::string& event, const json& payload) {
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
    static void evaluate(Window& w, const std::string& script) {
        webkit_web_view_evaluate_javascript(
            w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
            "orvex://localhost/__bridge__", nullptr, nullptr, nullptr);
    }
    void bridge_ready(Window& w) {
        w.bridge_ready = true;
        while (!w.pending.empty()) {
            evaluate(w, w.pending.front());
            w.pending.pop_front();
        }
    }

    // --- tray -------------------------------------------------------------------------------
    void create_tray();
    void replace_menu(const std::vector<MenuItem>& items);
    void tray_event(TrayEvent e) {
        if (!handlers_.tray) return;
        try {
            handlers_.tray(*this, e);
        } catch (const std::exception& ex) {
            log::error(log::target::app, std::string("tray handler failed: ") + ex.what());
        }
    }

    // --- windows and views ------------------------------------------------------------------
    WebKitWebContext* create_context();
    std::string create_window(const WindowSettings& ws);
    void on_script_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void shell_op(Window& w, const json& msg, std::shared_ptr<Responder> responder);
    void window_destroyed(Window* w);
    void serve_asset(WebKitURISchemeRequest* request);
    void open_dialog(Window& w, const json& options, std::shared_ptr<Responder> responder);
    void send_notification(const std::string& title, const std::string& body);
    void install_drop_target(Window& w);

    const CompiledSettings& settings_;
    Handlers handlers_;
    std::shared_ptr<StateRegistry> state_;
    std::vector<std::string> args_;
    bool automation_;
    std::thread::id main_thread_;
    MainQueue queue_;
    std::unordered_map<std::string_view, const AssetEntry*> assets_;
    WebKitWebContext* context_ = nullptr;
    WebKitSettings* web_settings_ = nullptr;
    std::vector<std::unique_ptr<Window>> windows_;
    bool finishing_ = false;
    GtkStatusIcon* tray_ = nullptr;
    GtkWidget* menu_ = nullptr;

    friend struct Callbacks;
};

// Static trampolines for the GTK and WebKit signals.
struct Callbacks {
    static void scheme(WebKitURISchemeRequest* request, gpointer) { g_shell->serve_asset(request); }

    static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
        g_shell->on_script_message(*static_cast<Window*>(data), value, reply);
        return TRUE;
    }

    static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        if (auto* w = g_shell->find_view(view))
            w->bridge_ready = false;  // a new document: wait for its bridge
    }

    static void destroy(GtkWidget*, gpointer data) {
        g_shell->window_destroyed(static_cast<Window*>(data));
    }

    static void view_close(WebKitWebView* view, gpointer) {
        if (auto* w = g_shell->find_view(view)) gtk_widget_destroy(w->gtk);
    }

    static gboolean button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (e->type == GDK_BUTTON_PRESS) {
            w->has_press = true;
            w->press_button = e->button;
            w->press_x = static_cast<gint>(e->x_root);
            w->press_y = static_cast<gint>(e->y_root);
            w->press_time = e->time;
        }
        return FALSE;
    }

    // New windows are never opened inside the launcher: web links go to the user's browser.
    static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
        auto* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) {
            GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
            GError* error = nullptr;
            if (!gtk_show_uri_on_window(GTK_WINDOW(top), uri, GDK_CURRENT_TIME, &error)) {
                log::warn(log::target::app,
                          std::string("could not open the link: ") + error->message);
                g_error_free(error);
            }
        }
        return nullptr;
    }

    static gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    // Tray: activate is a left click, popup-menu a right click, a second press a double click.
    static void tray_activate(GtkStatusIcon*, gpointer) {
        g_shell->tray_event({TrayEventKind::LeftClick, {}});
    }
    static gboolean tray_press(GtkStatusIcon*, GdkEventButton* e, gpointer) {
        if (e->type == GDK_2BUTTON_PRESS && e->button == 1)
            g_shell->tray_event({TrayEventKind::DoubleClick, {}});
        return FALSE;
    }
    static void tray_popup(GtkStatusIcon* icon, guint button, guint32 time, gpointer) {
        g_shell->tray_event({TrayEventKind::RightClick, {}});
        if (!g_shell->menu_) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(g_shell->menu_), nullptr, nullptr, gtk_status_icon_position_menu,
                       icon, button, time);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    static void menu_item(GtkMenuItem* item, gpointer) {
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvex-id"));
        g_shell->tray_event({TrayEventKind::MenuItemClick, id ? id : ""});
    }

    // Automation (WebDriver) sessions drive the existing windows.
    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
        auto* info = webkit_application_info_new();
        webkit_application_info_set_name(info, g_shell->settings_.product_name.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(g_shell->settings_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
    }
    static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) {
        // The visible window is the one a session starts on.
        for (auto& w : g_shell->windows_) {
            if (gtk_widget_get_visible(w->gtk)) return w->view;
        }
        return g_shell->windows_.empty() ? nullptr : g_shell->windows_.front()->view;
    }

    // Files dropped from outside are caught here: the page must not navigate to them.
    static gboolean drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
        if (!is_file_drag(ctx)) return FALSE;
        gdk_drag_status(ctx, GDK_ACTION_COPY, time);
        return TRUE;
    }
    static void drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer) {
        if (is_file_drag(ctx)) g_signal_stop_emission_by_name(widget, "drag-leave");
    }
    static gboolean drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                              gpointer data) {
        if (!is_file_drag(ctx)) return FALSE;
        static_cast<Window*>(data)->drop_pending = true;
        gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }
    static void drag_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel,
                          guint, guint time, gpointer data) {
        auto* w = static_cast<Window*>(data);
        if (!w->drop_pending) {
            if (is_file_drag(ctx)) g_signal_stop_emission_by_name(widget, "drag-data-received");
            return;
        }
        w->drop_pending = false;
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        json paths = json::array();
        if (gchar** uris = gtk_selection_data_get_uris(sel)) {
            for (gchar** u = uris; *u; ++u) {
                if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                    paths.push_back(file);
                    g_free(file);
                }
            }
            g_strfreev(uris);
        }
        gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
        if (!paths.empty()) g_shell->deliver(*w, "orvex://file-drop", paths);
    }
    static bool is_file_drag(GdkDragContext* ctx) {
        if (gtk_drag_get_source_widget(ctx))
            return false;  // a drag inside the page is the page's own
        for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
            gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
            bool uri_list = g_strcmp0(name, "text/uri-list") == 0;
            g_free(name);
            if (uri_list) return true;
        }
        return false;
    }
};

void Shell::create_tray() {
    const auto& icon = settings_.tray_icon;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() >= static_cast<std::size_t>(icon.width) * icon.height * 4) {
        GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      icon.width, icon.height, icon.width * 4);
        g_bytes_unref(bytes);
        tray_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
    } else {
        tray_ = gtk_status_icon_new_from_icon_name("application-x-executable");
    }
    gtk_status_icon_set_title(tray_, settings_.product_name.c_str());
    gtk_status_icon_set_name(tray_, settings_.identifier.c_str());
    gtk_status_icon_set_visible(tray_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(tray_, "activate", G_CALLBACK(Callbacks::tray_activate), nullptr);
    g_signal_connect(tray_, "button-press-event", G_CALLBACK(Callbacks::tray_press), nullptr);
    g_signal_connect(tray_, "popup-menu", G_CALLBACK(Callbacks::tray_popup), nullptr);
}

void Shell::replace_menu(const std::vector<MenuItem>& items) {
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
        menu_ = nullptr;
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* mi = nullptr;
        if (item.is_separator()) {
            mi = gtk_separator_menu_item_new();
        } else {
            mi = gtk_menu_item_new_with_label(item.title.c_str());
            g_object_set_data_full(G_OBJECT(mi), "orvex-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(mi, "activate", G_CALLBACK(Callbacks::menu_item), nullptr);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    menu_ = GTK_WIDGET(g_object_ref_sink(menu));
}

WebKitWebContext* Shell::create_context() {
    WebKitWebsiteDataManager* manager = nullptr;
    auto data_root = platform::local_data_dir();
    if (data_root) {
        auto base = *data_root / settings_.identifier;
        auto cache = base / "cache";
        g_mkdir_with_parents(base.c_str(), 0700);
        manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr);
    } else {
        log::warn(log::target::app,
                  "no local data folder: the interface's storage lasts for this run only");
        manager = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // One local interface: no page cache of remote pages is worth its memory.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(ctx, "orvex", Callbacks::scheme, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, "orvex");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orvex");
    if (automation_) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(Callbacks::automation_started),
                         nullptr);
    }
    return ctx;
}

std::string Shell::create_window(const WindowSettings& ws) {
    auto w = std::make_unique<Window>();
    w->label = ws.label;
    w->token = random_token();
    w->resizable = ws.resizable;

    // Each window has its own content manager: its bridge script knows the window's label and
    // token, and a message names its sender by the manager it arrives on.
    w->ucm = webkit_user_content_manager_new();
    std::string script = orvex_bridge_js;
    replace_all(script, "__ORVEX_HANDLER__", dump(handler_name));
    replace_all(script, "__ORVEX_TOKEN__", dump(w->token));
    replace_all(script, "__ORVEX_LABEL__", dump(w->label));
    replace_all(script, "__ORVEX_SHELL_CMD__", dump(std::string(detail::shell_command)));
    const gchar* allow[] = {"orvex://localhost/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->ucm, user_script);
    webkit_user_script_unref(user_script);
    std::string signal = std::string("script-message-with-reply-received::") + handler_name;
    g_signal_connect(w->ucm, signal.c_str(), G_CALLBACK(Callbacks::script_message), w.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            w->ucm, handler_name, nullptr)) {
        return "could not register the script bridge of window " + ws.label;
    }

    WebKitWebView* related = windows_.empty() ? nullptr : windows_.front()->view;
    // A related view shares the first one's web process, context and automation mode.
    gpointer obj =
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                               "user-content-manager", w->ucm, "settings", web_settings_, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                               "user-content-manager", w->ucm, "settings", web_settings_,
                               "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr);
    if (!obj) return "could not create the webview of window " + ws.label;
    w->view = WEBKIT_WEB_VIEW(obj);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->gtk = win;
    gtk_window_set_title(GTK_WINDOW(win), ws.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(win), ws.decorations);
    gtk_window_set_default_size(GTK_WINDOW(win), ws.width, ws.height);
    gtk_widget_set_size_request(GTK_WIDGET(w->view), 1, 1);
    gtk_window_set_resizable(GTK_WINDOW(win), ws.resizable);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(win), ws.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), ws.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), ws.focus);
    gtk_window_set_accept_focus(GTK_WINDOW(win), TRUE);
    if (ws.transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
            gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
    }
    const auto& icon = settings_.window_icon;
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() >= static_cast<std::size_t>(icon.width) * icon.height * 4) {
        GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      icon.width, icon.height, icon.width * 4);
        gtk_window_set_icon(GTK_WINDOW(win), pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));

    g_signal_connect(win, "destroy", G_CALLBACK(Callbacks::destroy), w.get());
    g_signal_connect(w->view, "close", G_CALLBACK(Callbacks::view_close), nullptr);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(Callbacks::load_changed), nullptr);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(Callbacks::button_press), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(Callbacks::create), nullptr);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(Callbacks::permission), nullptr);
    if (ws.file_drop) install_drop_target(*w);

    std::string url = std::string("orvex://localhost") +
                      (ws.url.empty() || ws.url.front() != '/' ? "/" : "") + ws.url;
    webkit_web_view_load_uri(w->view, url.c_str());
    gtk_widget_show(GTK_WIDGET(w->view));
    if (ws.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
    if (ws.maximized) gtk_window_maximize(GTK_WINDOW(win));
    if (ws.visible) gtk_widget_show(win);
    windows_.push_back(std::move(w));
    return {};
}

void Shell::install_drop_target(Window& w) {
    GtkWidget* v = GTK_WIDGET(w.view);
    g_signal_connect(v, "drag-motion", G_CALLBACK(Callbacks::drag_motion), &w);
    g_signal_connect(v, "drag-leave", G_CALLBACK(Callbacks::drag_leave), &w);
    g_signal_connect(v, "drag-drop", G_CALLBACK(Callbacks::drag_drop), &w);
    g_signal_connect(v, "drag-data-received", G_CALLBACK(Callbacks::drag_data), &w);
}

void Shell::window_destroyed(Window* w) {
    // The content manager may outlive the view by a message or two: it must not reach `w` then.
    g_signal_handlers_disconnect_by_data(w->ucm, w);
    webkit_user_content_manager_unregister_script_message_handler(w->ucm, handler_name);
    g_object_unref(w->ucm);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->get() == w) {
            windows_.erase(it);
            break;
        }
    }
    // A hidden window still counts as open: only the last one gone ends the launcher.
    if (windows_.empty() && !finishing_) finish(0);
}

void Shell::serve_asset(WebKitURISchemeRequest* request) {
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const char* host = uri ? g_uri_get_host(uri) : nullptr;
    if (!uri || g_strcmp0(host, "localhost") != 0) {
        if (uri) g_uri_unref(uri);
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    if (path.empty()) path = "/";
    auto it = assets_.find(path);
    if (it == assets_.end())
        it = assets_.find("/index.html");  // the router picks the route from the path
    if (it == assets_.end()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const AssetEntry& entry = *it->second;
    std::string decoded;
    decoded.resize(entry.decoded_size ? entry.decoded_size : entry.brotli.size() * 4 + 1024);
    auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t avail_in = entry.brotli.size();
    const uint8_t* next_in = entry.brotli.data();
    std::size_t total = 0;
    BrotliDecoderResult r;
    for (;;) {
        std::size_t avail_out = decoded.size() - total;
        auto* next_out = reinterpret_cast<uint8_t*>(decoded.data()) + total;
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                          &total);
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
        decoded.resize(decoded.size() * 2);
    }
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "asset %s does not decode",
                                    std::string(entry.path).c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    decoded.resize(total);
    auto* owned = new std::string(std::move(decoded));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string type(detail::content_type_for(entry.path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Page script reads the headers too (fetch): give them as a web server would.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(owned->size()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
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

    auto responder = std::make_shared<ReplyResponder>(queue_, reply, jsc_value_get_context(value));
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

std::string text_arg(const json& msg, const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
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
    GtkWindow* win = GTK_WINDOW(w.gtk);
    if (op == "bridge.ready") {
        bridge_ready(w);
        responder->resolve(nullptr);
    } else if (op == "window.minimize") {
        gtk_window_iconify(win);
        responder->resolve(nullptr);
    } else if (op == "window.toggleMaximize") {
        if (w.resizable) {
            if (gtk_window_is_maximized(win)) {
                gtk_window_unmaximize(win);
            } else {
                gtk_window_maximize(win);
            }
        }
        responder->resolve(nullptr);
    } else if (op == "window.isResizable") {
        responder->resolve(static_cast<bool>(gtk_window_get_resizable(win)));
    } else if (op == "window.hide") {
        gtk_widget_hide(w.gtk);
        responder->resolve(nullptr);
    } else if (op == "window.close") {
        responder->resolve(nullptr);
        GtkWidget* gtk = w.gtk;
        post([gtk, this] {
            for (auto& other : windows_) {
                if (other->gtk == gtk) {
                    gtk_widget_destroy(gtk);
                    break;
                }
            }
        });
    } else if (op == "window.setSize") {
        auto width = msg.find("width"), height = msg.find("height");
        if (width == msg.end() || height == msg.end() || !width->is_number() ||
            !height->is_number() || width->get<double>() < 1 || height->get<double>() < 1 ||
            width->get<double>() > 32767 || height->get<double>() > 32767) {
            responder->reject("window.setSize needs a width and a height from 1 to 32767");
            return;
        }
        int wd = static_cast<int>(width->get<double>()),
            ht = static_cast<int>(height->get<double>());
        gtk_window_set_default_size(win, wd, ht);
        gtk_window_resize(win, wd, ht);
        responder->resolve(nullptr);
    } else if (op == "window.center") {
        GdkDisplay* display = gtk_widget_get_display(w.gtk);
        GdkMonitor* monitor =
            gtk_widget_get_realized(w.gtk)
                ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(w.gtk))
                : gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (monitor) {
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            int ww = 0, wh = 0;
            gtk_window_get_size(win, &ww, &wh);
            gtk_window_move(win, area.x + (area.width - ww) / 2, area.y + (area.height - wh) / 2);
        }
        responder->resolve(nullptr);
    } else if (op == "window.setFocus") {
        gtk_window_present(win);
        responder->resolve(nullptr);
    } else if (op == "window.innerSize") {
        int ww = 0, wh = 0;
        gtk_window_get_size(win, &ww, &wh);
        int scale = gtk_widget_get_scale_factor(w.gtk);
        responder->resolve(json{{"width", ww * scale}, {"height", wh * scale}});
    } else if (op == "window.startDragging") {
        if (w.has_press) {
            gtk_window_begin_move_drag(win, static_cast<gint>(w.press_button), w.press_x, w.press_y,
                                       w.press_time);
        }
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

void Shell::open_dialog(Window& w, const json& options, std::shared_ptr<Responder> responder) {
    bool directory = options.value("directory", false);
    bool multiple = options.value("multiple", false);
    std::string title = options.contains("title") && options["title"].is_string()
                            ? options["title"].get<std::string>()
                            : settings_.product_name;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), GTK_WINDOW(w.gtk),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Open"),
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
        std::string def = options["defaultPath"].get<std::string>();
        if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), def.c_str());
        } else {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), def.c_str());
        }
    }
    if (!directory && options.contains("filters") && options["filters"].is_array()) {
        for (const auto& f : options["filters"]) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
            if (f.contains("extensions") && f["extensions"].is_array()) {
                for (const auto& ext : f["extensions"]) {
                    if (!ext.is_string()) continue;
                    // Extensions match in any letter case, as on the platform the files come from.
                    std::string pattern = "*.";
                    for (char c : ext.get<std::string>()) {
                        if (g_ascii_isalpha(c)) {
                            pattern += '[';
                            pattern += g_ascii_tolower(c);
                            pattern += g_ascii_toupper(c);
                            pattern += ']';
                        } else {
                            pattern += c;
                        }
                    }
                    gtk_file_filter_add_pattern(filter, pattern.c_str());
                }
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
    }
    auto* held = new std::shared_ptr<Responder>(std::move(responder));
    g_object_set_data_full(G_OBJECT(dialog), "orvex-multiple", GINT_TO_POINTER(multiple ? 1 : 0),
                           nullptr);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto& r = *static_cast<std::shared_ptr<Responder>*>(data);
            bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "orvex-multiple")) != 0;
            json result = nullptr;
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                json list = json::array();
                for (GSList* f = files; f; f = f->next) {
                    list.push_back(static_cast<char*>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
                if (many) {
                    result = list;
                } else if (!list.empty()) {
                    result = list.front();
                }
            }
            r->resolve(result);
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        held,
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Responder>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

void Shell::send_notification(const std::string& title, const std::string& body) {
    // Sent to the desktop's notification service when there is a session bus; without one (a
    // bare X server) the notification is dropped: the caller never waits for it.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    struct Note {
        std::string app, title, body;
    };
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Note> note(static_cast<Note*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (!bus) return;
            GVariantBuilder actions, hints;
            g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
            g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
            g_dbus_connection_call(
                bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                "org.freedesktop.Notifications", "Notify",
                g_variant_new("(susssasa{sv}i)", note->app.c_str(), 0u, "", note->title.c_str(),
                              note->body.c_str(), &actions, &hints, -1),
                nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        },
        new Note{settings_.product_name, title, body});
}

std::string Shell::start() {
    web_settings_ = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings_, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings_, FALSE);
    context_ = create_context();
    create_tray();
    for (const auto& ws : settings_.windows) {
        if (auto err = create_window(ws); !err.empty()) return err;
    }
    if (handlers_.setup) handlers_.setup(*this);
    gtk_main();
    return "the event loop ended";
}

}  // namespace

std::string run(const CompiledSettings& settings, Handlers handlers,
                std::shared_ptr<StateRegistry> state, int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    bool automation = false;
#ifdef ORVEX_TEST_BUILD
    automation = detail::consume_automation(args);
#endif
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
    if (settings.windows.empty()) return "no window to open";
    if (!state) state = std::make_shared<StateRegistry>();
    static Shell* shell = nullptr;
    if (shell) return "the shell runs already";
    shell = new Shell(settings, std::move(handlers), std::move(state), std::move(args), automation);
    g_shell = shell;
    g_main_thread = std::this_thread::get_id();
    return shell->start();
}

}  // namespace orvex::shell
