// The file a process runs, read from its /proc/PID/exe link (shared by the process list and the
// launcher's own path).
#pragma once

#include <string>

namespace orvex::platform::detail {

// `text` is what the link `link` reads. Once the file has been replaced (a package upgrade, `mv`
// over it) or removed, the kernel appends " (deleted)"; the user's path is the one without it. A
// file whose own name ends so and is still the running image keeps its name.
std::string running_file_path(const std::string& link, std::string text);

}  // namespace orvex::platform::detail
