// An errno as the launcher's error texts give it: the system's message and the number,
// "No such file or directory (os error 2)".
#pragma once

#include <cstring>
#include <string>

namespace orvex::platform {

// strerror_r (the GNU form): the archive workers call this from many threads at once.
inline std::string os_error_text(int err) {
    char buf[256];
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace orvex::platform
