// The reference for the start-up benchmark: two plain WebKitGTK windows (a hidden 400x600 one, then
// a visible 400x400 one) on a small page each, with nothing of the launcher's shell. Takes
// --automation so that the benchmark measures it through the same WebDriver road as the launcher.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

// Counts windows not yet destroyed; the last destroy ends gtk_main.
int open_windows = 0;
// The view an automation session is handed, set by main to the second, visible window.
WebKitWebView* visible_view = nullptr;

const char* page =
    "<!doctype html><html><head><meta charset='utf-8'><title>Bare</title></head>"
    "<body style='margin:0;background:#134e4a;color:#f0fdfa;font:18px sans-serif'>"
    "<p style='padding:2em'>bare webview</p></body></html>";

void window_gone(GtkWidget*, gpointer) {
    if (--open_windows == 0) gtk_main_quit();
}

void view_close(WebKitWebView* view, gpointer) {
    gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// Answers create-web-view with the existing visible view, so WebDriver drives that window instead
// of opening a new one.
WebKitWebView* session_view(WebKitAutomationSession*, gpointer) {
    return visible_view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    auto* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Bare WebView");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(session_view), nullptr);
}

WebKitWebView* open_window(WebKitWebContext* ctx, bool automation, int width, int height,
                           bool visible, const char* uri) {
    // The view is marked as controlled by automation exactly when the context allows automation.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                              "is-controlled-by-automation", automation, nullptr));
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), width, height);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "destroy", G_CALLBACK(window_gone), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(view_close), nullptr);
    webkit_web_view_load_html(view, page, uri);
    // The view is always shown, but the window only when `visible`, so the first window stays
    // hidden yet still counts in open_windows.
    gtk_widget_show(GTK_WIDGET(view));
    if (visible) gtk_widget_show(win);
    ++open_windows;
    return view;
}

}  // namespace

int main(int argc, char** argv) {
    bool automation = false;
    // --automation in any argument position turns automation on.
    for (int i = 1; i < argc; ++i)
        automation = automation || std::strcmp(argv[i], "--automation") == 0;
    gtk_init(nullptr, nullptr);
    WebKitWebContext* ctx = webkit_web_context_new();
    if (automation) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(automation_started), nullptr);
    }
    // The hidden login-sized window opens first, then the visible splash-sized one.
    open_window(ctx, automation, 400, 600, false, "http://bare.invalid/login");
    visible_view = open_window(ctx, automation, 400, 400, true, "http://bare.invalid/splashscreen");
    gtk_main();
    return 0;
}
