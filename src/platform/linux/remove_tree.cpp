#include "platform/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "result/expected.hpp"

namespace orvex::platform {
namespace {

// Which folder an opened descriptor is, and on which mount. The mount's id tells a bind mount of
// the same file system apart, which the device alone does not.
struct Place {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t mount = 0;
    bool has_mount = false;
    bool same_folder(const Place& o) const { return dev == o.dev && ino == o.ino; }
    bool same_mount(const Place& o) const {
        return dev == o.dev && (!has_mount || !o.has_mount || mount == o.mount);
    }
};

int place_of(int fd, Place& out) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_MNT_ID, &sx) != 0)
        return errno;
    out.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.ino = sx.stx_ino;
    out.has_mount = (sx.stx_mask & STATX_MNT_ID) != 0;
    out.mount = sx.stx_mnt_id;
    return 0;
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// 0 for a step that was done (`result` 0), else its errno; what someone else removed meanwhile is
// gone as this removal wanted it, so ENOENT counts as done.
int gone(int result) {
    return result == 0 || errno == ENOENT ? 0 : errno;
}

int open_folder(int dir_fd, const char* name) {
    return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One folder on the way down: what is left to do in it.
struct Level {
    std::string name;  // in the folder above (empty for the top)
    Place place;
    std::vector<std::string> folders;  // seen and still to remove
    std::set<std::string> kept;        // mounts, or folders holding one: they stay
};

// Removes a folder tree going down and up one folder at a time: only the folder being worked
// on is open, the way back up is ".." checked against the folder that was left. Descriptors do
// not grow with the depth.
class TreeRemoval {
  public:
    // `top` is the opened folder to empty.
    explicit TreeRemoval(Fd top) : top_fd_(std::move(top)) {}

    // Empties the folder: 0 when everything in it is gone, EBUSY when a mount stays in it, else
    // the errno of what stopped it.
    int empty_folder() {
        cur_.reset(::fcntl(top_fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (cur_.get() < 0) return errno;
        Level top;
        if (int err = place_of(cur_.get(), top.place)) return err;
        top_ = top.place;
        stack_.push_back(std::move(top));
        for (;;) {
            Level& level = stack_.back();
            if (level.folders.empty()) {
                // Seen empty of folders once more: done with it (a sweep removes the rest).
                if (int err = sweep(level)) return err;
                if (level.folders.empty()) {
                    if (stack_.size() == 1) return kept_any_ ? EBUSY : 0;
                    if (int err = go_up()) return err;
                    continue;
                }
            }
            std::string name = std::move(level.folders.back());
            level.folders.pop_back();
            if (int err = go_down(level, name)) return err;
        }
    }

  private:
    // Removes what is no folder in the current folder and notes its folders.
    int sweep(Level& level) {
        Fd listing(::openat(cur_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listing.get() < 0) return errno;
        DIR* dir = ::fdopendir(listing.get());
        if (!dir) return errno;
        listing.release();
        int failure = 0;
        errno = 0;
        while (dirent* e = ::readdir(dir)) {
            std::string_view name = e->d_name;
            if (name == "." || name == ".." || level.kept.contains(e->d_name)) {
                errno = 0;
                continue;
            }
            bool folder = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                folder = ::fstatat(cur_.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISDIR(st.st_mode);
            }
            if (!folder && ::unlinkat(cur_.get(), e->d_name, 0) != 0) {
                // A folder put in the place of what was read as a file is removed as a folder.
                if (errno == EISDIR) {
                    folder = true;
                } else if (errno == ENOENT) {
                    // removed by someone else meanwhile
                } else if (errno == EBUSY) {
                    keep(level, e->d_name);  // a file with something mounted on it
                } else {
                    failure = errno;
                    break;
                }
            }
            if (folder) level.folders.emplace_back(e->d_name);
            errno = 0;
        }
        // readdir itself failed; ENOENT: the folder was removed meanwhile, so nothing is left in it
        if (!failure && errno != 0 && errno != ENOENT) failure = errno;
        ::closedir(dir);
        return failure;
    }

    void keep(Level& level, const std::string& name) {
        level.kept.insert(name);
        kept_any_ = true;
    }

    int go_down(Level& level, const std::string& name) {
        Fd child(open_folder(cur_.get(), name.c_str()));
        if (child.get() < 0) {
            // Replaced by a link or a file since it was seen: remove that, never what it points
            // to.
            if (errno == ELOOP || errno == ENOTDIR)
                return gone(::unlinkat(cur_.get(), name.c_str(), 0));
            return gone(-1);
        }
        Level next;
        next.name = name;
        if (int err = place_of(child.get(), next.place)) return err;
        if (!next.place.same_mount(top_)) {
            keep(level, name);  // another mount: neither it nor what it shows is ours to remove
            return 0;
        }
        cur_ = std::move(child);
        stack_.push_back(std::move(next));
        return 0;
    }

    // Leaves the finished current folder for the one above and removes it there.
    int go_up() {
        Level done = std::move(stack_.back());
        stack_.pop_back();
        Level& above = stack_.back();
        Fd parent(::openat(cur_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Place where;
        if (parent.get() < 0 && errno != ENOENT) return errno;
        if (parent.get() >= 0) {
            if (int err = place_of(parent.get(), where)) return err;
        }
        if (parent.get() < 0 || !where.same_folder(above.place)) {
            // The folder was moved away (or taken away) while it was emptied: find the one above
            // by its names from the top and look at it afresh (what was moved is no longer in the
            // tree).
            return reopen_by_names();
        }
        cur_ = std::move(parent);
        if (!done.kept.empty()) {
            above.kept.insert(done.name);  // it holds a mount, so it stays
            return 0;
        }
        return gone(::unlinkat(cur_.get(), done.name.c_str(), AT_REMOVEDIR));
    }

    // Makes the innermost folder of the stack that is still where it was the current one: from
    // the top by the names on the way, each checked to be the folder it was. The folders below
    // the first one that is not (moved out of the tree or removed by someone else) are no longer
    // part of this removal.
    int reopen_by_names() {
        Fd at(::fcntl(top_fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (at.get() < 0) return errno;
        std::size_t i = 1;
        for (; i < stack_.size(); ++i) {
            Fd next(open_folder(at.get(), stack_[i].name.c_str()));
            if (next.get() < 0) {
                if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) break;
                return errno;
            }
            Place where;
            if (int err = place_of(next.get(), where)) return err;
            if (!where.same_folder(stack_[i].place)) break;
            at = std::move(next);
        }
        stack_.resize(i);
        cur_ = std::move(at);
        return 0;
    }

    Fd top_fd_;
    Fd cur_;
    Place top_;
    std::vector<Level> stack_;
    bool kept_any_ = false;
};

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

// Whether `st` is one of the folders from the opened folder `fd` up to the root, walked by "..":
// the real folders above it, also where its path runs through links. Takes `fd`.
bool on_the_way_up(Fd fd, const struct stat& st) {
    struct stat here {};
    if (::fstat(fd.get(), &here) != 0) return false;
    for (;;) {
        if (here.st_dev == st.st_dev && here.st_ino == st.st_ino) return true;
        Fd up(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (up.get() < 0 || ::fstat(up.get(), &above) != 0) return false;
        if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;  // the root
        fd = std::move(up);
        here = above;
    }
}

// The folders nothing may remove as a whole: the root, the home folder (as $HOME and the user
// database give it) and every folder on the way up from it, both as the home's path is spelled
// and as its real folders are (a home reached through a link, "/home" -> "/var/home").
bool protected_folder(const struct stat& st) {
    auto same = [&](const std::string& path) {
        struct stat other {};
        return ::stat(path.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
               other.st_ino == st.st_ino;
    };
    std::vector<std::string> homes;
    if (const char* home = std::getenv("HOME"); home && *home == '/') homes.emplace_back(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        homes.emplace_back(pw->pw_dir);
    if (same("/")) return true;
    for (std::string up : homes) {
        if (on_the_way_up(Fd(::open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), st))
            return true;
        for (;;) {
            if (same(up)) return true;
            auto cut = up.find_last_of('/');
            if (cut == std::string::npos || up == "/") break;
            up.erase(cut == 0 ? 1 : cut);
        }
    }
    return false;
}

}  // namespace

Expected<void, RemoveFailure> remove_folder_tree(const std::filesystem::path& given) {
    auto written = as_written(given);
    if (!written) return unexpected(RemoveFailure{written.error()});
    const std::string& path = *written;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return unexpected(RemoveFailure{errno});
    if (S_ISLNK(st.st_mode)) {
        if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0) return unexpected(RemoveFailure{errno});
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return unexpected(RemoveFailure{ENOTDIR});
    if (protected_folder(st)) return unexpected(RemoveFailure{0, true});
    // From here on, what someone else removes meanwhile counts as removed.
    auto done = [](int err) -> Expected<void, RemoveFailure> {
        if (err == 0) return {};
        return unexpected(RemoveFailure{err});
    };
    Fd top(open_folder(AT_FDCWD, path.c_str()));
    if (top.get() < 0) {
        // Replaced by a link or a file since it was seen: remove that, never what it points to.
        if (errno == ELOOP || errno == ENOTDIR)
            return done(gone(::unlinkat(AT_FDCWD, path.c_str(), 0)));
        return done(gone(-1));
    }
    Place opened;
    if (int err = place_of(top.get(), opened)) return unexpected(RemoveFailure{err});
    if (opened.dev != st.st_dev || opened.ino != st.st_ino)
        return unexpected(RemoveFailure{ENOENT});
    if (int err = TreeRemoval(std::move(top)).empty_folder()) return unexpected(RemoveFailure{err});
    return done(gone(::rmdir(path.c_str())));
}

Status remove_tree(const std::filesystem::path& path) {
    auto removed = remove_folder_tree(path);
    if (removed) return {};
    if (removed.error().refused) return unexpected(remove_refused_text);
    return unexpected(os_error_text(removed.error().error));
}

}  // namespace orvex::platform
