/*
 * Builds the tray icon's menu, answers tray clicks, hands over from the splash window to the main
 * window, and switches the login autostart entry on or off. Each menu item that stands for an
 * event carries that event's text as its id. This lets handle_tray_event match a clicked id
 * against the same events and emit the matching event again. The fixed id "quit" exits the app
 * instead.
 */
#include "app_features/app_features.hpp"

#include <optional>
#include <string>

#include "logging/logging.hpp"
#include "platform/autostart.hpp"
#include "platform/dirs.hpp"
#include "protocol/events.hpp"

namespace orvex::app_features {

namespace {
// Every menu ends with this item; handle_tray_event matches its id "quit" and exits with code 0.
const shell::MenuItem quit_item{"quit", "Beenden"};

// A tray item whose id is the event it emits.
shell::MenuItem event_item(events::Event event, const char* title) {
    // The id is the event's text, the same string handle_tray_event compares menu ids against.
    return {std::string(event.text()), title};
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
            logging::info(logging::target::app, "system tray received a left click");
            // With no main window there is nothing to show, so the click is only logged as an
            // error.
            if (!app.window_exists(main_window)) {
                logging::error(logging::target::app, "Couldn't find main window!");
                return;
            }
            app.show_window(main_window);
            return;
        case shell::TrayEventKind::MenuItemClick:
            // An id that matches none of the three branches is ignored.
            if (event.menu_id == events::start_default.text()) {
                logging::info(logging::target::app, "Start Orvex default version via system tray");
                app.emit(events::start_default, nullptr);
            } else if (event.menu_id == events::terminate_app.text()) {
                logging::info(logging::target::app, "terminate app via system tray");
                app.emit(events::terminate_app, nullptr);
            } else if (event.menu_id == "quit") {
                app.exit(0);
            }
            return;
        // Right and double clicks do nothing.
        case shell::TrayEventKind::RightClick:
        case shell::TrayEventKind::DoubleClick:
            return;
    }
}

void close_splashscreen(shell::AppHandle& app) {
    logging::info(logging::target::app_features, "closing splashscreen");
    // The splash window is closed first and the main window shown after.
    app.close_window(splash_window);
    app.show_window(main_window);
}

void set_autostart_enabled(bool enabled) {
    Status done;
    // Switching off needs no executable path; switching on registers the running executable's path
    // with an empty argument list.
    if (!enabled) {
        done = platform::disable_autostart(autostart_name);
    } else if (auto exe = platform::executable_path()) {
        done = platform::enable_autostart(autostart_name, *exe, {});
    } else {
        done = unexpected(std::string("the path of the running executable cannot be found"));
    }
    if (!done) {
        logging::info(logging::target::app_features,
                      "Failed setting up autostart! \n -> " + done.error());
    } else {
        logging::info(logging::target::app_features, "Setup auto start successfully!");
    }
    // The state is read back whatever the outcome, so the log shows what is really registered even
    // after a failure.
    bool registered = platform::autostart_enabled(autostart_name);
    logging::info(logging::target::app_features,
                  std::string("is autostart ") + (registered ? "true" : "false"));
}

}  // namespace orvex::app_features
