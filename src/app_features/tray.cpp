#include "app_features/tray.hpp"

#include "logging/logging.hpp"

namespace orvex::app_features {
namespace log = orvex::logging;

namespace {
const shell::MenuItem quit_item{"quit", "Beenden"};
}

void setup_tray_with_quick_start(shell::AppHandle& app, bool quick) {
    if (quick) {
        app.set_tray_menu({{"start-default", "Orvex starten"}, shell::MenuItem::separator(), quit_item});
    } else {
        app.set_tray_menu({quit_item});
    }
}

void setup_tray_with_termination(shell::AppHandle& app) {
    app.set_tray_menu({{"terminate-app", "Orvex beenden"}, shell::MenuItem::separator(), quit_item});
}

void handle_tray_event(shell::AppHandle& app, const shell::TrayEvent& event) {
    switch (event.kind) {
        case shell::TrayEventKind::LeftClick:
            log::info(log::target::app, "system tray received a left click");
            if (!app.window_exists(main_window)) {
                log::error(log::target::app, "Couldn't find main window!");
                return;
            }
            app.show_window(main_window);
            return;
        case shell::TrayEventKind::MenuItemClick:
            if (event.menu_id == "start-default") {
                log::info(log::target::app, "Start Orvex default version via system tray");
                app.emit("start-default", nullptr);
            } else if (event.menu_id == "terminate-app") {
                log::info(log::target::app, "terminate app via system tray");
                app.emit("terminate-app", nullptr);
            } else if (event.menu_id == "quit") {
                app.exit(0);
            }
            return;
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
