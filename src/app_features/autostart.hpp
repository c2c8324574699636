// Starting the launcher when the user logs in.
#pragma once

namespace orvex::app_features {

inline constexpr const char* autostart_name = "Orvex-Launcher";

// Registers (true) or removes (false) the launcher's autostart entry and logs the outcome and the
// state read back. Failures are only logged.
void set_autostart_enabled(bool enabled);

}  // namespace orvex::app_features
