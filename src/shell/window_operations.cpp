// The "window.*" operations: each acts on the calling window.
#include <gtk/gtk.h>

#include <iterator>
#include <optional>
#include <utility>

#include "shell/operation_rows.hpp"
#include "shell/window.hpp"
#include "shell/window_operation_list.hpp"

namespace orvex::shell::impl {
namespace {

using nlohmann::json;

// window.setSize's width and height: numbers from 1 to 32767 (logical pixels), cut to whole ones.
std::optional<std::pair<int, int>> read_size(const json& msg) {
    auto width = msg.find("width"), height = msg.find("height");
    if (width == msg.end() || height == msg.end() || !width->is_number() || !height->is_number() ||
        width->get<double>() < 1 || height->get<double>() < 1 || width->get<double>() > 32767 ||
        height->get<double>() > 32767)
        return std::nullopt;
    return std::pair{static_cast<int>(width->get<double>()),
                     static_cast<int>(height->get<double>())};
}

constexpr Operation rows[] = {
    {"window.minimize",
     [](const OpCall& c) {
         gtk_window_iconify(c.window.gtk_window());
         c.resolve();
     }},
    {"window.toggleMaximize",
     [](const OpCall& c) {
         GtkWindow* win = c.window.gtk_window();
         if (c.window.resizable()) {
             if (gtk_window_is_maximized(win)) {
                 gtk_window_unmaximize(win);
             } else {
                 gtk_window_maximize(win);
             }
         }
         c.resolve();
     }},
    {"window.isResizable",
     [](const OpCall& c) {
         c.resolve(static_cast<bool>(gtk_window_get_resizable(c.window.gtk_window())));
     }},
    {"window.hide",
     [](const OpCall& c) {
         gtk_widget_hide(c.window.widget());
         c.resolve();
     }},
    // Answered first: the page goes with its window.
    {"window.close",
     [](const OpCall& c) {
         c.resolve();
         c.window.close_later();
     }},
    {"window.setSize",
     [](const OpCall& c) {
         auto size = read_size(c.msg);
         if (!size) return c.reject("window.setSize needs a width and a height from 1 to 32767");
         c.window.resize(size->first, size->second);
         c.resolve();
     }},
    // On the window's own monitor, else the primary one, within its work area; by the size asked
    // for when a resize is still on its way.
    {"window.center",
     [](const OpCall& c) {
         GtkWidget* widget = c.window.widget();
         GdkDisplay* display = gtk_widget_get_display(widget);
         GdkMonitor* monitor =
             gtk_widget_get_realized(widget)
                 ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(widget))
                 : gdk_display_get_primary_monitor(display);
         if (!monitor) monitor = gdk_display_get_monitor(display, 0);
         if (monitor) {
             GdkRectangle area;
             gdk_monitor_get_workarea(monitor, &area);
             auto [ww, wh] = c.window.placing_size();
             gtk_window_move(c.window.gtk_window(), area.x + (area.width - ww) / 2,
                             area.y + (area.height - wh) / 2);
         }
         c.resolve();
     }},
    {"window.setFocus",
     [](const OpCall& c) {
         gtk_window_present(c.window.gtk_window());
         c.resolve();
     }},
    // Physical pixels.
    {"window.innerSize",
     [](const OpCall& c) {
         int ww = 0, wh = 0;
         gtk_window_get_size(c.window.gtk_window(), &ww, &wh);
         int scale = gtk_widget_get_scale_factor(c.window.widget());
         c.resolve(json{{"width", ww * scale}, {"height", wh * scale}});
     }},
    // The move follows the pointer from the last press on the page (a drag region's).
    {"window.startDragging",
     [](const OpCall& c) {
         if (const auto& press = c.window.last_press()) {
             gtk_window_begin_move_drag(c.window.gtk_window(), static_cast<gint>(press->button),
                                        press->x, press->y, press->time);
         }
         c.resolve();
     }},
};

// The rows follow the one list (window_operations.json), name by name: a row the page script
// cannot reach, or a wrapper the shell does not answer, fails the build.
constexpr bool rows_follow_the_list() {
    if (std::size(rows) != std::size(window_operation_names)) return false;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        if (rows[i].name != window_operation_names[i]) return false;
    return true;
}
static_assert(rows_follow_the_list(), "window_operations.json and the rows here differ");

}  // namespace

std::span<const Operation> window_operations() {
    return rows;
}

}  // namespace orvex::shell::impl
