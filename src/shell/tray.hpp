// The tray icon and its menu. A left click, a right click, a double click and a menu item each
// reach the tray handler; the menu, when there is one, opens on a right click.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "shell/shell.hpp"

namespace orvex::shell::impl {

class Tray {
  public:
    using Handler = std::function<void(const TrayEvent&)>;

    // Main thread: shows the icon (the settings' tray icon, else a stock one), with no menu yet.
    // `handler` gets every click; an exception from it is logged and goes no further.
    Tray(const CompiledSettings& settings, Handler handler);
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Main thread: the menu from now on, in place of the last one.
    void set_menu(const std::vector<MenuItem>& items);
    // Main thread: takes the icon off the panel (before the process ends).
    void hide();

  private:
    struct Callbacks;
    void report(const TrayEvent& e);

    Handler handler_;
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
};

}  // namespace orvex::shell::impl
