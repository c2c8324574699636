/*
 * Builds the tray menus and answers tray clicks. A left click brings up the main window. A menu
 * item either emits the event whose text is its id or, for "quit", exits the app.
 * close_splashscreen closes the splash window before showing the main one.
 */
#include "app_features/tray.hpp"

#include "logging/logging.hpp"
#include "protocol/events.hpp"

namespace orvex::app_features {
namespace log = orvex::logging;

namespace {
// Every menu ends with this item; its id "quit" is the one handle_tray_event turns into exit code
// 0.
const shell::MenuItem quit_item{"quit", "Beenden"};

// A tray item whose id is the event it emits.
shell::MenuItem event_item(std::string_view event, const char* title) {
    // The event's text becomes the item's id, so a click can be matched back to the event.
    return {std::string(event), title};
}
}  // namespace

void setup_tray_with_quick_start(shell::AppHandle& app, bool quick) {
    if (quick) {
        app.set_tray_menu({event_item(events::start_default, "Orvex starten"),
                           shell::MenuItem::separator(), quit_item});
    } else {
        app.set_tray_menu({quit_item});
    }
}

void setup_tray_with_termination(shell::AppHandle& app) {
    app.set_tray_menu({event_item(events::terminate_app, "Orvex beenden"),
                       shell::MenuItem::separator(), quit_item});
}

void handle_tray_event(shell::AppHandle& app, const shell::TrayEvent& event) {
    switch (event.kind) {
        case shell::TrayEventKind::LeftClick:
            log::info(log::target::app, "system tray received a left click");
            // Without the main window the click is only logged as an error.
            if (!app.window_exists(main_window)) {
                log::error(log::target::app, "Couldn't find main window!");
                return;
            }
            app.show_window(main_window);
            return;
        case shell::TrayEventKind::MenuItemClick:
            // Menu ids are compared with the same event texts that event_item stored; any other id
            // except "quit" does nothing.
            if (event.menu_id == events::start_default) {
                log::info(log::target::app, "Start Orvex default version via system tray");
                app.emit(events::start_default, nullptr);
            } else if (event.menu_id == events::terminate_app) {
                log::info(log::target::app, "terminate app via system tray");
                app.emit(events::terminate_app, nullptr);
            } else if (event.menu_id == "quit") {
                app.exit(0);
            }
            return;
        // These clicks are ignored.
        case shell::TrayEventKind::RightClick:
        case shell::TrayEventKind::DoubleClick:
            return;
    }
}

void close_splashscreen(shell::AppHandle& app) {
    log::info(log::target::app_features, "closing splashscreen");
    app.close_window(splash_window);
    app.show_window(main_window);
}

}  // namespace orvex::app_features
