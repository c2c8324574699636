// Windows and navigation: the web context the pages share, the frameless windows and their views,
// what a page may open or ask for, the "window.*" operations of the bridge, and files dropped from
// outside. Automation (WebDriver) sessions, in test builds only, drive these windows.
#include <malloc.h>

#include <cstdio>

#include "logging/logging.hpp"
#include "platform/dirs.hpp"
#include "shell/icon.hpp"
#include "shell/shell_impl.hpp"

namespace orvex::shell::impl {

namespace log = orvex::logging;

namespace {

// Web addresses go to the user's browser; other schemes go nowhere.
void open_in_browser(WebKitWebView* view, const char* uri) {
    if (!uri || !(g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) return;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(top), uri, GDK_CURRENT_TIME, &error)) {
        log::warn(log::target::app, std::string("could not open the link: ") + error->message);
        g_error_free(error);
    }
}

// Outside top-level documents are refused before any request is made: an address that never
// answers gives no response to decide on, and the window would wait on it. The navigation-action
// decision cannot do this, as it does not say which frame navigates, and frames inside a page
// (video, web page) load from outside.
constexpr std::string_view outside_documents_rule =
    R"([{"trigger":{"url-filter":"^https?:","resource-type":["document"],)"
    R"("load-context":["top-frame"]},"action":{"type":"block"}}])";

}  // namespace

struct WindowCallbacks {
    static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
        auto* w = g_shell->find_view(view);
        if (!w) return;
        if (event == WEBKIT_LOAD_COMMITTED) w->bridge_ready = false;  // a new document: wait for its bridge
        if (event != WEBKIT_LOAD_FINISHED) return;
        // Loaded or failed: the web process is free for the hidden pages.
        if (gtk_widget_get_visible(w->gtk)) g_shell->load_deferred();
        static bool trim_due = true;
        bool all_started = true;
        for (auto& other : g_shell->windows_) all_started = all_started && other->deferred_url.empty();
        if (trim_due && all_started) {
            trim_due = false;
            // Start-up (settings, the pages' first files and calls) leaves freed memory in the
            // heap that the idle launcher never reuses: hand it back once the pages have settled.
            g_timeout_add_seconds(2, [](gpointer) -> gboolean {
                malloc_trim(0);
                return G_SOURCE_REMOVE;
            }, nullptr);
        }
    }

    // The window itself never leaves our pages: a frameless window showing an outside page would
    // have no title bar and no bridge. Its address goes to the user's browser instead, as a new
    // window's does. Web addresses are refused before their request (outside_documents_rule);
    // any other outside document, or one that came before that rule was ready, at its response.
    // Only the main frame's own document is held; frames inside a page load what they like (the
    // interface sandboxes them).
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri =
            webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        if (is_own_uri(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Every refused or failed outside document ends here: its address goes to the browser (unless
    // the page itself gave it up), and no error page takes the window's place.
    static gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error,
                                gpointer) {
        if (is_own_uri(uri)) return FALSE;
        if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
            open_in_browser(view, uri);
        return TRUE;
    }
    static void rule_saved(GObject* store, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
        g_object_unref(store);
        if (!filter) {
            log::warn(log::target::app,
                      std::string("outside pages are refused only at their response: ") +
                          error->message);
            g_error_free(error);
            return;
        }
        g_shell->outside_rule_ = filter;
        for (auto& w : g_shell->windows_) webkit_user_content_manager_add_filter(w->ucm, filter);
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
        open_in_browser(view, request ? webkit_uri_request_get_uri(request) : nullptr);
        return nullptr;
    }

    static gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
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

Window* Shell::find(std::string_view label) {
    for (auto& w : windows_) {
        if (w->label == label) return w.get();
    }
    return nullptr;
}

Window* Shell::find_view(WebKitWebView* view) {
    for (auto& w : windows_) {
        if (w->view == view) return w.get();
    }
    return nullptr;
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
    assets_.register_on(ctx);
    if (automation_) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(WindowCallbacks::automation_started),
                         nullptr);
    }
    return ctx;
}

std::string Shell::create_window(const WindowSettings& ws) {
    auto w = std::make_unique<Window>();
    w->label = ws.label;
    w->resizable = ws.resizable;

    if (auto err = install_bridge(*w); !err.empty()) return err;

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
    if (GdkPixbuf* pixbuf = new_pixbuf(settings_.window_icon)) {
        gtk_window_set_icon(GTK_WINDOW(win), pixbuf);
        g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));

    g_signal_connect(win, "destroy", G_CALLBACK(WindowCallbacks::destroy), w.get());
    g_signal_connect(w->view, "close", G_CALLBACK(WindowCallbacks::view_close), nullptr);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(WindowCallbacks::load_changed), nullptr);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(WindowCallbacks::button_press),
                     w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(WindowCallbacks::create), nullptr);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(WindowCallbacks::decide_policy), nullptr);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(WindowCallbacks::load_failed), nullptr);
    refuse_outside_documents(*w);
    g_signal_connect(w->view, "permission-request", G_CALLBACK(WindowCallbacks::permission),
                     nullptr);
    if (ws.file_drop) install_drop_target(*w);

    std::string url = std::string("orvex://localhost") +
                      (ws.url.empty() || ws.url.front() != '/' ? "/" : "") + ws.url;
    // The windows share one web process: a hidden page loaded at once would parse and run its
    // scripts beside the visible one and hold it back. It waits for the visible page instead.
    if (ws.visible) webkit_web_view_load_uri(w->view, url.c_str());
    else w->deferred_url = url;
    gtk_widget_show(GTK_WIDGET(w->view));
    if (ws.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
    if (ws.maximized) gtk_window_maximize(GTK_WINDOW(win));
    if (ws.visible) gtk_widget_show(win);
    windows_.push_back(std::move(w));
    window_count_ = windows_.size();
    return {};
}

void Shell::refuse_outside_documents(Window& w) {
    if (outside_rule_) {
        webkit_user_content_manager_add_filter(w.ucm, outside_rule_);
        return;
    }
    if (outside_rule_asked_) return;  // rule_saved adds it to every window
    outside_rule_asked_ = true;
    // WebKit keeps the compiled rule in a folder of its own.
    std::optional<std::filesystem::path> dir;
    if (auto data_root = platform::local_data_dir())
        dir = *data_root / settings_.identifier / "content-rules";
    else if (auto temp = platform::user_temp_dir())
        dir = *temp / "content-rules";
    if (!dir) {
        log::warn(log::target::app, "outside pages are refused only at their response: no folder");
        return;
    }
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir->c_str());
    GBytes* rule = g_bytes_new_static(outside_documents_rule.data(), outside_documents_rule.size());
    webkit_user_content_filter_store_save(store, "outside-documents", rule, nullptr,
                                          WindowCallbacks::rule_saved, nullptr);
    g_bytes_unref(rule);
}

void Shell::load_deferred(Window* only) {
    for (auto& w : windows_) {
        if ((only && w.get() != only) || w->deferred_url.empty()) continue;
        std::string url = std::move(w->deferred_url);
        w->deferred_url.clear();
        webkit_web_view_load_uri(w->view, url.c_str());
    }
}

void Shell::install_drop_target(Window& w) {
    GtkWidget* v = GTK_WIDGET(w.view);
    g_signal_connect(v, "drag-motion", G_CALLBACK(WindowCallbacks::drag_motion), &w);
    g_signal_connect(v, "drag-leave", G_CALLBACK(WindowCallbacks::drag_leave), &w);
    g_signal_connect(v, "drag-drop", G_CALLBACK(WindowCallbacks::drag_drop), &w);
    g_signal_connect(v, "drag-data-received", G_CALLBACK(WindowCallbacks::drag_data), &w);
}

void Shell::window_destroyed(Window* w) {
    // The content manager may outlive the view by a message or two: it must not reach `w` then.
    g_signal_handlers_disconnect_by_data(w->ucm, w);
    webkit_user_content_manager_unregister_script_message_handler(w->ucm, handler_name);
    g_object_unref(w->ucm);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->get() == w) {
            windows_.erase(it);
            window_count_ = windows_.size();
            break;
        }
    }
    // A hidden window still counts as open: only the last one gone ends the launcher.
    if (windows_.empty() && !finishing_) finish(0);
}

bool Shell::window_op(Window& w, const std::string& op, const json& msg,
                      const std::shared_ptr<Responder>& responder) {
    GtkWindow* win = GTK_WINDOW(w.gtk);
    if (op == "window.minimize") {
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
            return true;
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
    } else {
        return false;
    }
    return true;
}

}  // namespace orvex::shell::impl
