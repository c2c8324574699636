/*
 * Registers or removes the launcher's login autostart entry under autostart_name. It logs whether
 * the change worked and then the state read back from the platform.
 */
#include "app_features/autostart.hpp"

#include <optional>
#include <string>

#include "logging/logging.hpp"
#include "platform/autostart.hpp"
#include "platform/dirs.hpp"

namespace orvex::app_features {
namespace log = orvex::logging;

void set_autostart_enabled(bool enabled) {
    Status done;
    if (!enabled) {
        done = platform::disable_autostart(autostart_name);
    } else if (auto exe = platform::executable_path()) {
        done = platform::enable_autostart(autostart_name, *exe, {});
    } else {
        // Without the running executable's path there is nothing to register; this text is what
        // gets logged below.
        done = "the path of the running executable cannot be found";
    }
    if (!done) {
        log::info(log::target::app_features, "Failed setting up autostart! \n -> " + done.error());
    } else {
        log::info(log::target::app_features, "Setup auto start successfully!");
    }
    // The state is read back even after a failure, so the log records what is actually registered.
    bool registered = platform::autostart_enabled(autostart_name);
    log::info(log::target::app_features,
              std::string("is autostart ") + (registered ? "true" : "false"));
}

}  // namespace orvex::app_features
