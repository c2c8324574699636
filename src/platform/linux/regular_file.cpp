/*
 * Opens a file and keeps the descriptor only when fstat shows a regular file; otherwise it closes
 * the descriptor and marks the error as refused.
 */
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace orvex::platform {

RegularFile open_regular_file(const std::filesystem::path& file, int flags, unsigned mode) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; the flag is still set on the descriptor
    // that is returned.
    int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) return unexpected(OpenError{os_error_text(errno)});
    struct stat st {};
    OpenError why;
    if (::fstat(fd, &st) != 0) {
        why.text = os_error_text(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why.refused = true;
        why.text = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file";
    } else {
        return fd;
    }
    ::close(fd);
    return unexpected(why);
}

}  // namespace orvex::platform
