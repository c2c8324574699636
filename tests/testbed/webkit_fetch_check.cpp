// Checks that page script on orvex://localhost may call the plain-HTTP product server on loopback:
// a real WebKitGTK view (under Xvfb) loads a page from the shell's scheme, logs in with PUT (a
// preflighted call), reads a token-guarded list, and reads the JSON message of a refused call.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "testkit.hpp"

namespace {
// The page served for every request on the shell's scheme; built in main once the server's address
// is known.
std::string g_page;
// The title that ended the main loop, or the timeout's message.
std::string g_result;

// Ignores the requested URI and answers the one page; g_strdup gives the stream its own copy,
// freed by g_free, and -1 marks a NUL-terminated length.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_strdup(g_page.c_str()), -1, g_free);
    webkit_uri_scheme_request_finish(request, stream, -1, "text/html");
    // The request holds its own reference after finish, so this one is dropped.
    g_object_unref(stream);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    // The page sets a title starting OK or FAIL only when its calls are done; any other title
    // leaves the loop running.
    if (title && (g_str_has_prefix(title, "OK") || g_str_has_prefix(title, "FAIL"))) {
        g_result = title;
        gtk_main_quit();
    }
}

// Ends the loop with a failure if the page never reports; returning G_SOURCE_REMOVE makes it fire
// once.
gboolean on_timeout(gpointer) {
    g_result = "FAIL: no answer from the page";
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}
}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // The testbed must be running before the page is built, since its product address is written
    // into the script.
    orvex::testkit::Testbed testbed;
    const std::string base = testbed.product_url();
    g_page = R"(<!doctype html><html><body><script>
const base = ")" +
             base + R"(";
(async () => {
  try {
    const login = await fetch(base + "/api/user/authenticate", {method: "PUT",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({Email: "tester@orvex.test", Password: "Tester-2026"})});
    const user = await login.json();
    const list = await fetch(base + "/api/version/orvex", {headers: {
      "Authorization": "Bearer " + user.token, "Content-type": "application/json"}});
    const versions = await list.json();
    const refused = await fetch(base + "/api/version/orvex", {headers: {
      "Authorization": "Bearer nope", "Content-type": "application/json"}});
    const message = (await refused.json()).message;
    const news = await (await fetch(base + "/api/news/latest/2")).json();
    document.title = (login.status === 200 && versions.length > 0 && refused.status === 401 &&
                      message === "Unauthorized" && news.length === 2)
        ? "OK " + versions.length : "FAIL " + login.status + " " + refused.status;
  } catch (e) { document.title = "FAIL " + e; }
})();
</script></body></html>)";

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "orvex", serve_page, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marking the scheme secure and CORS-enabled lets page script on that origin fetch from the
    // HTTP server under the server's CORS answers.
    webkit_security_manager_register_uri_scheme_as_secure(security, "orvex");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "orvex");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "orvex://localhost/index.html");
    gtk_widget_show_all(window);
    // Sixty seconds for the whole page run before on_timeout fails it.
    g_timeout_add_seconds(60, on_timeout, nullptr);
    gtk_main();
    std::printf("%s\n", g_result.c_str());
    // Exit status 0 only for an OK title, 1 for any failure or timeout.
    return g_str_has_prefix(g_result.c_str(), "OK") ? 0 : 1;
}
