/*
 * Builds the GTK status icon from the compiled settings and turns its GTK signals into TrayEvent
 * values for one handler. The constructor connects activate, button-press-event and popup-menu to
 * the static Callbacks. Each callback casts its user data back to the Tray and goes through
 * report, which logs any std::exception the handler throws instead of letting it reach GTK.
 * set_menu replaces the menu that the popup callback opens, and each item carries its id as object
 * data that is read back when the item is activated.
 */
#include "shell/tray.hpp"

#include "logging/logging.hpp"
#include "shell/icon.hpp"

namespace orvex::shell::impl {

struct Tray::Callbacks {
    // Activate is a left click, popup-menu a right click, a second press a double click.
    static void activate(GtkStatusIcon*, gpointer self) {
        static_cast<Tray*>(self)->report({TrayEventKind::LeftClick, {}});
    }
    static gboolean press(GtkStatusIcon*, GdkEventButton* e, gpointer self) {
        // Only the left button's second press counts. Returning FALSE leaves the press to GTK's
        // default handling, so the other signals still fire.
        if (e->type == GDK_2BUTTON_PRESS && e->button == 1)
            static_cast<Tray*>(self)->report({TrayEventKind::DoubleClick, {}});
        return FALSE;
    }
    static void popup(GtkStatusIcon*, guint button, guint32 time, gpointer self_ptr) {
        auto* self = static_cast<Tray*>(self_ptr);
        self->report({TrayEventKind::RightClick, {}});
        // The right click is reported even when no menu has been set, and before any menu opens.
        if (!self->menu_) return;
        // At the pointer, where the user clicked; no position function places it there.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, nullptr, nullptr, button, time);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    static void menu_item(GtkMenuItem* item, gpointer self) {
        // set_menu stores the id under this key; an item without one is reported with an empty id.
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvex-id"));
        static_cast<Tray*>(self)->report({TrayEventKind::MenuItemClick, id ? id : ""});
    }
};

Tray::Tray(const CompiledSettings& settings, Handler handler) : handler_(std::move(handler)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (GdkPixbuf* pixbuf = new_pixbuf(settings.tray_icon)) {
        icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
    } else {
        icon_ = gtk_status_icon_new_from_icon_name("application-x-executable");
    }
    gtk_status_icon_set_title(icon_, settings.product_name.c_str());
    gtk_status_icon_set_name(icon_, settings.identifier.c_str());
    gtk_status_icon_set_visible(icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon_, "activate", G_CALLBACK(Callbacks::activate), this);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(Callbacks::press), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(Callbacks::popup), this);
}

void Tray::report(const TrayEvent& e) {
    if (!handler_) return;
    try {
        handler_(e);
    } catch (const std::exception& ex) {
        logging::error(logging::target::app, std::string("tray handler failed: ") + ex.what());
    }
}

void Tray::set_menu(const std::vector<MenuItem>& items) {
    // The old menu holds the reference sunk below, so it is destroyed and that reference is
    // dropped before the new menu is built.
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
            // The item owns this copy and frees it with g_free, so `items` may go away once
            // set_menu returns.
            g_object_set_data_full(G_OBJECT(mi), "orvex-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(mi, "activate", G_CALLBACK(Callbacks::menu_item), this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    // No container holds the menu, so sinking its floating reference makes the Tray its owner
    // until the next set_menu.
    menu_ = GTK_WIDGET(g_object_ref_sink(menu));
}

void Tray::hide() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace orvex::shell::impl
