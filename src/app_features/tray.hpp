// The tray icon's menus, its events, and the hand-over from the splash window to the main window.
#pragma once

#include "shell/shell.hpp"

namespace orvex::app_features {

inline constexpr const char* main_window = "main";
inline constexpr const char* splash_window = "splashscreen";

// quick true: "Orvex starten", a separator, "Beenden"; quick false: "Beenden" alone.
void setup_tray_with_quick_start(shell::AppHandle& app, bool quick);
// "Orvex beenden", a separator, "Beenden".
void setup_tray_with_termination(shell::AppHandle& app);
void handle_tray_event(shell::AppHandle& app, const shell::TrayEvent& event);
// Closes the splash window (when it still exists) and shows `main`.
void close_splashscreen(shell::AppHandle& app);

}  // namespace orvex::app_features
