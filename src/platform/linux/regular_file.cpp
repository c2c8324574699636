#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace orvex::platform {

RegularFile open_regular_file(const std::filesystem::path& file, int flags, unsigned mode) {
    RegularFile r;
    int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) {
        r.error = os_error_text(errno);
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        r.error = os_error_text(errno);
    } else if (!S_ISREG(st.st_mode)) {
        r.refused = true;
        r.error = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file";
    } else {
        r.fd = fd;
        return r;
    }
    ::close(fd);
    return r;
}

}  // namespace orvex::platform
