/*
 * Finds the user's folders from the XDG variables, falling back to folders under HOME, and makes
 * private folders under /tmp for temporary and runtime files when needed. make_private_dir creates
 * a folder with mode 0700 and then uses lstat to check that it is a folder owned by the effective
 * user that grants nothing to group or others.
 */
#include "platform/dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/os_error.hpp"
#include "proc_exe.hpp"

namespace orvex::platform {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> env_dir(const char* name) {
    const char* v = std::getenv(name);
    // Only absolute values count: an empty HOME or "~/x" gives nullopt.
    if (v && *v == '/') return fs::path(v);
    return std::nullopt;
}
std::optional<fs::path> home_dir() {
    return env_dir("HOME");
}
}  // namespace

std::optional<fs::path> roaming_dir() {
    if (auto d = env_dir("XDG_CONFIG_HOME")) return d;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

std::optional<fs::path> local_data_dir() {
    if (auto d = env_dir("XDG_DATA_HOME")) return d;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

Status make_private_dir(const fs::path& dir) {
    // EEXIST is not an error here; the checks below decide whether an existing folder may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(os_error_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return unexpected(os_error_text(errno));
    // For example, mode 0750 gives 050 after & 077 and is refused. A link to a folder also fails,
    // because lstat reports the link.
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) return {};
    return unexpected("\"" + dir.string() + "\" is not a folder of ours that only we may enter");
}

bool ensure_private_dir(const fs::path& dir) {
    return static_cast<bool>(make_private_dir(dir));
}

fs::path user_temp_dir_location() {
    // With TMPDIR unset and euid 1000 this gives /tmp/orvex-1000; the folder is not created here.
    return env_dir("TMPDIR").value_or("/tmp") / ("orvex-" + std::to_string(::geteuid()));
}

std::optional<fs::path> user_temp_dir() {
    fs::path dir = user_temp_dir_location();
    if (!ensure_private_dir(dir)) return std::nullopt;
    return dir;
}

std::optional<fs::path> runtime_dir() {
    // A set XDG_RUNTIME_DIR is used as it is, without the private-folder check.
    if (auto d = env_dir("XDG_RUNTIME_DIR")) return d;
    fs::path dir = fs::path("/tmp") / ("orvex-run-" + std::to_string(::geteuid()));
    if (!ensure_private_dir(dir)) return std::nullopt;
    return dir;
}

std::optional<fs::path> pipe_path() {
    auto d = runtime_dir();
    if (!d) return std::nullopt;
    return *d / "orvex-pipe";
}

std::optional<fs::path> executable_path(std::error_code* error) {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (error) *error = ec;
    if (ec) return std::nullopt;
    return fs::path(detail::running_file_path("/proc/self/exe", p.native()));
}

}  // namespace orvex::platform
