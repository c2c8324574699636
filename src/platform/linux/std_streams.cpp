#include "platform/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace orvex::platform {

void prepare_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        // The lowest free descriptor is this one: 0 to fd - 1 are open by now.
        int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd != -1 && null_fd != fd) ::close(null_fd);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace orvex::platform
