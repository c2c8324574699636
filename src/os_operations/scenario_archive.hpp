// Scenario archives: packing a scenario (its file and, if wanted, its save data) into
// "<scenarioName>.orvex" and unpacking such an archive into the scenario root. Both run on the
// calling thread and log what happened; neither reports an outcome to the caller.
#pragma once

#include <string>

#include "shell/shell.hpp"

namespace orvex::os_operations {

// The command `zip_directory`: `file_path` is the scenario folder, `scenario_file_name` the
// scenario file in it (and its entry name), the archive goes into the existing folder `target`.
void zip_directory(const std::string& file_path, const std::string& scenario_file_name,
                   const std::string& target, bool with_save_data,
                   const std::string& scenario_name);

// The command `unzip_directory`: unpacks the archive `source` into the scenario's folder below
// `target`. Without `replace`, an existing scenario file stops it before anything is written and
// the window `window` gets "file-already-exists" with {source, target}.
void unzip_directory(shell::AppHandle& app, const std::string& window, const std::string& source,
                     const std::string& target, bool replace);

}  // namespace orvex::os_operations
