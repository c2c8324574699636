// Opening a file that must be a regular file (a log, a manifest, an info file). The open never
// waits: a FIFO with nobody at its other end would hold it for good, and a device could be read
// without end, so anything but a regular file is refused.
#pragma once

#include <filesystem>
#include <string>

#include "result/expected.hpp"

namespace orvex::platform {

struct OpenError {
    std::string text;      // the system's error text, or "not a regular file"
    bool refused = false;  // it opened, but is no regular file (a folder: "Is a directory")
};
// The open file (the caller closes it), or why not.
using RegularFile = Expected<int, OpenError>;

// `flags` as for open(2); close-on-exec, no controlling terminal and no waiting are added.
RegularFile open_regular_file(const std::filesystem::path& file, int flags, unsigned mode = 0600);

}  // namespace orvex::platform
