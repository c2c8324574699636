// An errno as the launcher's error texts give it: the system's message and the number,
// "No such file or directory (os error 2)".
#pragma once

#include <cstring>
#include <string>

namespace orvex::platform {

inline std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace orvex::platform
