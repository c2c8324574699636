// One error report from a build with settings of its own (linked before the build's own), in a
// process of its own: logs to the usual file under $XDG_CONFIG_HOME.
#include "app_features/email.hpp"
#include "logging/logging.hpp"

int main() {
    if (!orvex::logging::setup_logger()) return 1;
    orvex::app_features::send_log_files_via_email("boom", "7", "Max Muster");
    return 0;
}
