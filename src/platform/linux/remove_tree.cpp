#include "platform/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/os_error.hpp"
#include "result/expected.hpp"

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

// The path as written, with "." and empty components dropped and each ".." taking back the
// component before it; a relative path is read from the current folder. The system would resolve
// a link named last before a trailing "/", "." or "..", and so remove what it points to: read
// this way, the link itself stays the last thing named. A ".." after something that is no folder
// fails as the system would fail it (so "missing/.." never names the folder above). An errno on
// failure.
Expected<std::string, int> as_written(const std::filesystem::path& given) {
    namespace fs = std::filesystem;
    fs::path path = given;
    if (path.is_relative() && !path.empty()) {
        std::error_code ec;
        fs::path here = fs::current_path(ec);
        if (ec) return unexpected(ec.value());
        path = here / path;
    }
    const std::string root = path.root_path().native();
    std::string out;
    for (const fs::path& part : path.relative_path()) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (out.empty()) continue;  // "/.." is "/"
            struct stat st {};
            if (::stat((root + out).c_str(), &st) != 0) return unexpected(errno);
            if (!S_ISDIR(st.st_mode)) return unexpected(ENOTDIR);
            auto cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
            continue;
        }
        out += (out.empty() ? "" : "/") + name;
    }
    return root + out;
}

}  // namespace

Status remove_tree(const std::filesystem::path& given) {
    auto written = as_written(given);
    if (!written) return unexpected(os_error_text(written.error()));
    const std::string& path = *written;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return unexpected(os_error_text(errno));
    int failure = 0;
    if (S_ISLNK(st.st_mode)) {
        failure = unlink_entry(AT_FDCWD, path.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
        failure = ENOTDIR;
    } else {
        failure = remove_folder_at(AT_FDCWD, path.c_str());
    }
    if (failure) return unexpected(os_error_text(failure));
    return {};
}

}  // namespace orvex::platform
