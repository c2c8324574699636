// One launcher window: a frameless GtkWindow around the WebKitWebView of its page, its end of the
// script bridge (content manager, token, the events waiting for the page's bridge), and what it
// keeps between signals: the last press (a drag region moves the window with it), a file drop under
// way, a start page waiting to load. The window also keeps its page: outside documents go to the
// user's browser, new windows are never opened, permission requests are denied.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "shell/shell.hpp"

namespace orvex::shell::impl {

class Shell;

class Window {
  public:
    // The last button press on the page, in root coordinates.
    struct Press {
        guint button = 0;
        gint x = 0, y = 0;
        guint32 time = 0;
    };

    // Main thread. Creates the window as `ws` says; its page shares the web process of `related`
    // when there is one. A hidden window's start page waits (load_deferred). The error text when
    // the view or the bridge cannot be made.
    static orvex::Expected<std::unique_ptr<Window>> create(Shell& shell, const WindowSettings& ws,
                                                           WebKitWebView* related);
    // Main thread: lets the bridge end and the signal handlers go; the widgets are GTK's.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Main thread, all of them.
    const std::string& label() const { return label_; }
    GtkWidget* widget() const { return gtk_; }
    GtkWindow* gtk_window() const { return GTK_WINDOW(gtk_); }
    WebKitWebView* view() const { return view_; }
    WebKitUserContentManager* content_manager() const { return content_; }
    const std::string& token() const { return token_; }
    bool resizable() const { return resizable_; }
    bool visible() const { return gtk_widget_get_visible(gtk_); }
    bool load_waiting() const { return !deferred_url_.empty(); }
    const std::optional<Press>& last_press() const { return press_; }
    Shell& shell() const { return shell_; }

    // Shows the window, restores it if minimised and gives it the focus (its page starts loading
    // if it still waited).
    void show();
    // Destroys the window now; the shell forgets it (and the last one gone ends the process).
    void destroy();
    // Destroys the window on a later turn of the main loop, if it is still there then.
    void close_later();
    // Starts the page's load if it waited for the visible page.
    void load_deferred();
    // Sends an event to the page, or queues it until the page's bridge is ready.
    void deliver(const std::string& event, const nlohmann::json& payload);
    // The page's bridge has its listeners: the queued events go to it.
    void bridge_ready();
    // Asks for a new size. GTK applies it only once the display has confirmed it (without a
    // window manager a turn later or more), and until then reports the old one.
    void resize(int width, int height);
    // The size the window has, or the one asked for while it is on its way: what placing the
    // window must go by.
    std::pair<int, int> placing_size();

  private:
    struct Callbacks;
    Window(Shell& shell, const WindowSettings& ws);
    void install_drop_target();
    void evaluate(const std::string& script);

    Shell& shell_;
    const std::string label_;
    const bool resizable_;
    GtkWidget* gtk_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::string token_;
    bool bridge_ready_ = false;
    std::deque<std::string> pending_;  // event scripts waiting for the page's bridge
    // The start page of a hidden window, loaded once the visible page has loaded or when the
    // window is shown, whichever comes first.
    std::string deferred_url_;
    std::optional<Press> press_;
    // Files dropped from outside, collected between drag-drop and drag-data-received.
    bool drop_pending_ = false;
    // The size last asked for, until the window reports it.
    std::optional<std::pair<int, int>> asked_size_;
};

}  // namespace orvex::shell::impl
