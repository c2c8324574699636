// The error report: one mail with the launcher's log, the web helper's log and an HTML body, sent
// over SMTP with TLS from the first byte and a login. Account and addresses are build settings.
#pragma once

#include <string>

namespace orvex::app_features {

// Sends one report. Failures are logged; nothing is thrown. Blocks until the SMTP exchange ends
// (at most 60 s without progress).
void send_log_files_via_email(const std::string& message, const std::string& user,
                              const std::string& name);

}  // namespace orvex::app_features
