/*
 * Builds one top-level GTK window around a WebKit view, wires their signals to the static
 * Callbacks, and carries shell events into the page. create first attaches the window to the
 * bridge, which gives its content manager and token. It then asks the web context for a view, sets
 * up the window, and either loads the page at once or, for a hidden window, keeps the address for
 * load_deferred. deliver runs an event script at once when the page's bridge is ready and
 * otherwise queues it until bridge_ready runs the queue; a committed load clears that readiness.
 * Destroying the GTK window makes the shell delete the Window, so the destructor disconnects every
 * handler bound to it.
 */
#include "shell/window.hpp"

#include "logging/logging.hpp"
#include "protocol/events.hpp"
#include "shell/bridge.hpp"
#include "shell/icon.hpp"
#include "shell/shell_impl.hpp"

namespace orvex::shell::impl {

using nlohmann::json;

namespace {

// This caps the scripts deliver holds while a page's bridge is not ready. At the cap, each new
// event pushes out the oldest, so a page that never becomes ready costs bounded memory.
constexpr std::size_t max_queued_events = 1000;

// Web addresses go to the user's browser; other schemes go nowhere.
void open_in_browser(WebKitWebView* view, const char* uri) {
    // A null address, or any scheme other than http and https, is ignored without a word.
    if (!uri || !(g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) return;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(top), uri, GDK_CURRENT_TIME, &error)) {
        logging::warn(logging::target::app,
                      std::string("could not open the link: ") + error->message);
        g_error_free(error);
    }
}

}  // namespace

struct Window::Callbacks {
    static gboolean configure(GtkWidget*, GdkEventConfigure* event, gpointer self_ptr) {
        auto* self = static_cast<Window*>(self_ptr);
        // asked_size_ holds the size last asked for by resize. Once GTK reports exactly that size
        // the request has been met and is forgotten. For example, after resize(1024, 768), a
        // configure at 1000x768 keeps the request, while one at 1024x768 clears it.
        if (self->asked_size_ && *self->asked_size_ == std::pair{event->width, event->height})
            self->asked_size_.reset();
        return FALSE;
    }
    static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
        auto* self = static_cast<Window*>(self_ptr);
        // Until bridge_ready is called for the new document, deliver queues instead of running
        // scripts.
        if (event == WEBKIT_LOAD_COMMITTED)
            self->bridge_ready_ = false;  // a new document: wait for its bridge
        if (event == WEBKIT_LOAD_FINISHED) self->shell_.page_loaded(*self);
    }

    // The window itself never leaves our pages: a frameless window showing an outside page would
    // have no title bar and no bridge. Its address goes to the user's browser instead, as a new
    // window's does. Web addresses are refused before their request (the web context's
    // outside-documents rule); any other outside document, or one that came before that rule was
    // ready, at its response. Only the main frame's own document is held; frames inside a page
    // load what they like (the interface sandboxes them).
    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
        // Navigation and new-window decisions keep WebKit's default. Only a response is checked
        // here, by the address that answered.
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Subresources and documents of inner frames pass without a check.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri =
            webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        if (is_own_uri(uri)) return FALSE;
        // Ignoring the main document's response makes its load fail, so load_failed below gets it
        // and hands the address to the browser.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Every refused or failed outside document ends here: its address goes to the browser (unless
    // the page itself gave it up), and no error page takes the window's place.
    static gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error,
                                gpointer) {
        // A failed load of one of our own pages is left to WebKit's default handling.
        if (is_own_uri(uri)) return FALSE;
        if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
            open_in_browser(view, uri);
        return TRUE;
    }

    static void destroy(GtkWidget*, gpointer self) {
        auto* w = static_cast<Window*>(self);
        // The Window is freed inside this call, so nothing may touch `w` after it.
        w->shell_.window_gone(*w);  // deletes the window
    }

    // The page's window.close() arrives here and ends the GTK window, whose destroy signal then
    // removes it from the shell.
    static void view_close(WebKitWebView*, gpointer self) { static_cast<Window*>(self)->destroy(); }

    static gboolean button_press(GtkWidget*, GdkEventButton* e, gpointer self) {
        if (e->type == GDK_BUTTON_PRESS) {
            // Only single presses are recorded; double and triple presses leave the last single
            // press in place. Returning FALSE lets the view handle the press as usual.
            static_cast<Window*>(self)->press_ = Press{e->button, static_cast<gint>(e->x_root),
                                                       static_cast<gint>(e->y_root), e->time};
        }
        return FALSE;
    }

    // New windows are never opened inside the launcher: web links go to the user's browser.
    static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
        auto* request = webkit_navigation_action_get_request(action);
        // Returning null declines the new view, so the page never gets a window of its own.
        open_in_browser(view, request ? webkit_uri_request_get_uri(request) : nullptr);
        return nullptr;
    }

    static gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
        // Every permission request from the page is denied, and returning TRUE ends the signal
        // here.
        webkit_permission_request_deny(request);
        return TRUE;
    }

    // Files dropped from outside are caught here: the page must not navigate to them.
    static gboolean drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
        // A drag that is not a file drag from outside keeps WebKit's own handling.
        if (!is_file_drag(ctx)) return FALSE;
        // Claiming the drag as a copy keeps the drop with these handlers instead of the page.
        gdk_drag_status(ctx, GDK_ACTION_COPY, time);
        return TRUE;
    }
    static void drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer) {
        // For file drags, WebKit's own drag-leave handling is kept from running, as it is for the
        // other drag signals here.
        if (is_file_drag(ctx)) g_signal_stop_emission_by_name(widget, "drag-leave");
    }
    static gboolean drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                              gpointer self) {
        if (!is_file_drag(ctx)) return FALSE;
        // drag_data delivers only data that follows this flag. Data for a file drag that arrives
        // without it is stopped and thrown away.
        static_cast<Window*>(self)->drop_pending_ = true;
        gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
        return TRUE;
    }
    static void drag_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel,
                          guint, guint time, gpointer self) {
        auto* w = static_cast<Window*>(self);
        if (!w->drop_pending_) {
            if (is_file_drag(ctx)) g_signal_stop_emission_by_name(widget, "drag-data-received");
            return;
        }
        w->drop_pending_ = false;
        // The data never reaches WebKit, so the page cannot navigate to the dropped files.
        g_signal_stop_emission_by_name(widget, "drag-data-received");
        json paths = json::array();
        if (gchar** uris = gtk_selection_data_get_uris(sel)) {
            for (gchar** u = uris; *u; ++u) {
                // Addresses that are not local files fail to convert and are skipped, so only
                // filesystem paths reach the page.
                if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                    paths.push_back(file);
                    g_free(file);
                }
            }
            g_strfreev(uris);
        }
        // The drop counts as successful only if at least one local path came out. For example,
        // dropping a single https link gives an empty array, a failed finish and no event.
        gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
        if (!paths.empty()) w->deliver(std::string(events::file_drop.text()), paths);
    }
    static bool is_file_drag(GdkDragContext* ctx) {
        // A source widget exists only for drags that start in this process.
        if (gtk_drag_get_source_widget(ctx))
            return false;  // a drag inside the page is the page's own
        // Only a text/uri-list target marks a file drag; plain text dragged from another program
        // is left to WebKit.
        for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
            gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
            bool uri_list = g_strcmp0(name, "text/uri-list") == 0;
            g_free(name);
            if (uri_list) return true;
        }
        return false;
    }
};

Window::Window(Shell& shell, const WindowSettings& ws)
    : shell_(shell), label_(ws.label), resizable_(ws.resizable) {}

orvex::Expected<std::unique_ptr<Window>> Window::create(Shell& shell, const WindowSettings& ws,
                                                        WebKitWebView* related) {
    // The unique_ptr owns the window from the start, so each early return below frees it, and the
    // destructor undoes the bridge attach once content_ is set.
    std::unique_ptr<Window> w(new Window(shell, ws));
    auto end = shell.bridge().attach(*w);
    if (!end) return unexpected(std::move(end.error()));
    w->content_ = end->content;
    w->token_ = std::move(end->token);

    // With `related`, this view shares the web process of the window created before it.
    w->view_ = shell.web().new_view(w->content_, related);
    if (!w->view_) return unexpected("could not create the webview of window " + ws.label);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->gtk_ = win;
    gtk_window_set_title(GTK_WINDOW(win), ws.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(win), ws.decorations);
    gtk_window_set_default_size(GTK_WINDOW(win), ws.width, ws.height);
    gtk_widget_set_size_request(GTK_WIDGET(w->view_), 1, 1);
    gtk_window_set_resizable(GTK_WINDOW(win), ws.resizable);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(win), ws.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), ws.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), ws.focus);
    gtk_window_set_accept_focus(GTK_WINDOW(win), TRUE);
    // A transparent window gets an RGBA visual when the screen offers one, paints itself, and
    // clears the view's background, so the page's transparent areas show through. Without an RGBA
    // visual the default visual stays.
    if (ws.transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
            gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view_, &clear);
    }
    if (GdkPixbuf* pixbuf = new_pixbuf(shell.settings().window_icon)) {
        gtk_window_set_icon(GTK_WINDOW(win), pixbuf);
        g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view_));

    Window* self = w.get();
    // Only handlers bound to `self` are disconnected by the destructor. create, decide_policy,
    // load_failed and permission use nothing of the Window, so they take no data.
    g_signal_connect(win, "destroy", G_CALLBACK(Callbacks::destroy), self);
    g_signal_connect(win, "configure-event", G_CALLBACK(Callbacks::configure), self);
    g_signal_connect(w->view_, "close", G_CALLBACK(Callbacks::view_close), self);
    g_signal_connect(w->view_, "load-changed", G_CALLBACK(Callbacks::load_changed), self);
    g_signal_connect(w->view_, "button-press-event", G_CALLBACK(Callbacks::button_press), self);
    g_signal_connect(w->view_, "create", G_CALLBACK(Callbacks::create), nullptr);
    g_signal_connect(w->view_, "decide-policy", G_CALLBACK(Callbacks::decide_policy), nullptr);
    g_signal_connect(w->view_, "load-failed", G_CALLBACK(Callbacks::load_failed), nullptr);
    // The outside-documents rule reaches this content manager at once if it is already compiled,
    // otherwise when rule_saved runs.
    shell.web().refuse_outside_documents(w->content_);
    g_signal_connect(w->view_, "permission-request", G_CALLBACK(Callbacks::permission), nullptr);
    if (ws.file_drop) w->install_drop_target();

    std::string url = std::string("orvex://localhost") +
                      (ws.url.empty() || ws.url.front() != '/' ? "/" : "") + ws.url;
    // The windows share one web process: a hidden page loaded at once would parse and run its
    // scripts beside the visible one and hold it back. It waits for the visible page instead.
    if (ws.visible)
        webkit_web_view_load_uri(w->view_, url.c_str());
    else
        w->deferred_url_ = url;
    gtk_widget_show(GTK_WIDGET(w->view_));
    if (ws.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
    if (ws.maximized) gtk_window_maximize(GTK_WINDOW(win));
    // A hidden window is fully built but not mapped; show maps it later and loads its deferred
    // page.
    if (ws.visible) gtk_widget_show(win);
    return w;
}

Window::~Window() {
    // The view and the window may emit a signal or two while GTK takes them down.
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    if (gtk_) g_signal_handlers_disconnect_by_data(gtk_, this);
    // content_ is set only after a successful attach, so a failed attach is never detached.
    if (content_) Bridge::detach(*this, content_);
}

void Window::install_drop_target() {
    GtkWidget* v = GTK_WIDGET(view_);
    g_signal_connect(v, "drag-motion", G_CALLBACK(Callbacks::drag_motion), this);
    g_signal_connect(v, "drag-leave", G_CALLBACK(Callbacks::drag_leave), this);
    g_signal_connect(v, "drag-drop", G_CALLBACK(Callbacks::drag_drop), this);
    g_signal_connect(v, "drag-data-received", G_CALLBACK(Callbacks::drag_data), this);
}

void Window::show() {
    load_deferred();  // shown before the visible page had loaded
    gtk_widget_show(gtk_);
    gtk_window_deiconify(GTK_WINDOW(gtk_));
    // Deiconifying and presenting bring a window that is already shown, but minimised or covered,
    // to the front.
    gtk_window_present(GTK_WINDOW(gtk_));
}

void Window::destroy() {
    gtk_widget_destroy(gtk_);
}

void Window::close_later() {
    Shell* shell = &shell_;
    // The Window may be deleted before the posted task runs, so holds confirms it is still in the
    // shell's list before it is destroyed.
    shell_.main().post([shell, self = this] {
        if (shell->holds(self)) self->destroy();
    });
}

void Window::load_deferred() {
    if (deferred_url_.empty()) return;
    std::string url = std::move(deferred_url_);
    // A moved-from string has unspecified contents, so it is cleared to make a second call load
    // nothing.
    deferred_url_.clear();
    webkit_web_view_load_uri(view_, url.c_str());
}

void Window::deliver(const std::string& event, const json& payload) {
    std::string script =
        "window.__ORVEX_EMIT__&&window.__ORVEX_EMIT__(" +
        page_json(json{{"event", event}, {"payload", payload}, {"windowLabel", label_}}) + ")";
    // A script runs at once only when the bridge has reported ready and the view still shows one
    // of our own pages. Otherwise it is queued, so an outside page gets no events.
    if (bridge_ready_ && is_own_uri(webkit_web_view_get_uri(view_))) {
        evaluate(script);
        return;
    }
    if (pending_.size() >= max_queued_events) {
        pending_.pop_front();
        logging::warn(logging::target::app,
                      "window " + label_ + " has not taken its events; the oldest is dropped");
    }
    pending_.push_back(std::move(script));
}

void Window::evaluate(const std::string& script) {
    // There is no result callback. The source address given here names the script in the page's
    // error reports.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, "orvex://localhost/__bridge__", nullptr, nullptr,
                                        nullptr);
}

void Window::bridge_ready() {
    bridge_ready_ = true;
    // Queued events run in the order they arrived.
    while (!pending_.empty()) {
        evaluate(pending_.front());
        pending_.pop_front();
    }
}

void Window::resize(int width, int height) {
    gtk_window_set_default_size(gtk_window(), width, height);
    gtk_window_resize(gtk_window(), width, height);
    // The request is kept until a configure event or placing_size sees the window at that size.
    asked_size_ = std::pair{width, height};
}

// This returns the size asked for by resize until the window actually reaches it, then the real
// size. For example, right after resize(900, 700) while GTK still reports 800x600 it returns
// 900x700; once GTK reports 900x700 the request is cleared.
std::pair<int, int> Window::placing_size() {
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window(), &width, &height);
    if (asked_size_ && *asked_size_ == std::pair{width, height}) asked_size_.reset();
    return asked_size_.value_or(std::pair{width, height});
}

}  // namespace orvex::shell::impl
