// The tray icon and its menu. A left click, a right click, a double click and a menu item each
// reach the application's tray handler; the menu, when there is one, opens on a right click.
#include "logging/logging.hpp"
#include "shell/shell_impl.hpp"

namespace orvex::shell::impl {

namespace log = orvex::logging;

struct TrayCallbacks {
    // Tray: activate is a left click, popup-menu a right click, a second press a double click.
    static void tray_activate(GtkStatusIcon*, gpointer) {
        g_shell->tray_event({TrayEventKind::LeftClick, {}});
    }
    static gboolean tray_press(GtkStatusIcon*, GdkEventButton* e, gpointer) {
        if (e->type == GDK_2BUTTON_PRESS && e->button == 1)
            g_shell->tray_event({TrayEventKind::DoubleClick, {}});
        return FALSE;
    }
    static void tray_popup(GtkStatusIcon*, guint button, guint32 time, gpointer) {
        g_shell->tray_event({TrayEventKind::RightClick, {}});
        if (!g_shell->menu_) return;
        // At the pointer, where the user clicked; no position function places it there.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(g_shell->menu_), nullptr, nullptr, nullptr, nullptr, button, time);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    static void menu_item(GtkMenuItem* item, gpointer) {
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvex-id"));
        g_shell->tray_event({TrayEventKind::MenuItemClick, id ? id : ""});
    }
};

void Shell::tray_event(TrayEvent e) {
    if (!handlers_.tray) return;
    try {
        handlers_.tray(*this, e);
    } catch (const std::exception& ex) {
        log::error(log::target::app, std::string("tray handler failed: ") + ex.what());
    }
}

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
    g_signal_connect(tray_, "activate", G_CALLBACK(TrayCallbacks::tray_activate), nullptr);
    g_signal_connect(tray_, "button-press-event", G_CALLBACK(TrayCallbacks::tray_press), nullptr);
    g_signal_connect(tray_, "popup-menu", G_CALLBACK(TrayCallbacks::tray_popup), nullptr);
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
            g_signal_connect(mi, "activate", G_CALLBACK(TrayCallbacks::menu_item), nullptr);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    menu_ = GTK_WIDGET(g_object_ref_sink(menu));
}

}  // namespace orvex::shell::impl
