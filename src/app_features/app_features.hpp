// What the launcher adds around its windows: the tray icon's menus, its events, and the hand-over
// from the splash window to the main window; starting the launcher when the user logs in.
#pragma once

#include "shell/app_handle.hpp"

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

// Starting the launcher when the user logs in.
inline constexpr const char* autostart_name = "Orvex-Launcher";

// Registers (true) or removes (false) the launcher's autostart entry and logs the outcome and the
// state read back. Failures are only logged.
void set_autostart_enabled(bool enabled);

}  // namespace orvex::app_features
