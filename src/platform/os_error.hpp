// An errno as the launcher's error texts give it: the system's message and the number,
// "No such file or directory (os error 2)".
#pragma once

#include <cstring>
#include <string>
#include <system_error>

namespace orvex::platform {

// strerror_r (the GNU form): the archive workers call this from many threads at once.
inline std::string os_error_text(int err) {
    char buf[256];
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// The same for an error code (the number only: its category is not part of the text).
inline std::string os_error_text(const std::error_code& ec) {
    return os_error_text(ec.value());
}

}  // namespace orvex::platform
