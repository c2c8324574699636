#include "platform/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/os_error.hpp"

namespace orvex::platform {
namespace {

int unlink_entry(int dir_fd, const char* name) {
    return ::unlinkat(dir_fd, name, 0) == 0 ? 0 : errno;
}

// Removes the folder `name` in `parent_fd` with its contents; 0 or the errno of the first failure.
int remove_folder_at(int parent_fd, const char* name) {
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Replaced by a link or a file since it was seen: remove that, never what it points to.
        if (errno == ELOOP || errno == ENOTDIR) return unlink_entry(parent_fd, name);
        return errno;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return err;
    }
    int failure = 0;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            folder = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        failure = folder ? remove_folder_at(fd, e->d_name) : unlink_entry(fd, e->d_name);
        if (failure == EISDIR) failure = remove_folder_at(fd, e->d_name);
        if (failure) break;
        errno = 0;
    }
    if (!failure && errno != 0) failure = errno;  // readdir itself failed
    ::closedir(dir);
    if (failure) return failure;
    return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

std::optional<std::string> remove_tree(const std::filesystem::path& given) {
    // A trailing separator makes the system resolve a link in the last component: drop it.
    std::string path = given.string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_error_text(errno);
    int failure = 0;
    if (S_ISLNK(st.st_mode)) {
        failure = unlink_entry(AT_FDCWD, path.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
        failure = ENOTDIR;
    } else {
        failure = remove_folder_at(AT_FDCWD, path.c_str());
    }
    if (failure) return os_error_text(failure);
    return std::nullopt;
}

}  // namespace orvex::platform
