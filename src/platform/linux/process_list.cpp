/*
 * Finds processes by the file name of their executable by scanning /proc, and tells whether an id
 * belongs to a live process from its status file.
 */
#include "platform/process_list.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "proc_exe.hpp"

namespace orvex::platform {

std::vector<std::int64_t> processes_named(std::string_view name) {
    std::vector<std::int64_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Entries whose names are not wholly a positive number, such as "self", are skipped.
        if (pid <= 0 || *end != '\0') continue;
        // /proc/PID/comm is cut at 15 bytes, so the name comes from the executable's path.
        std::string link = "/proc/" + std::string(e->d_name) + "/exe";
        char buf[PATH_MAX];
        // readlink does not add a terminator, so n is used as the length; links that cannot be
        // read, for example another user's processes, are skipped.
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n <= 0) continue;
        const std::string path =
            detail::running_file_path(link, std::string(buf, static_cast<size_t>(n)));
        auto slash = path.rfind('/');
        std::string_view file = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
        // Only the last path component must match exactly: "/usr/bin/orvex" matches "orvex".
        if (file == name) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

bool process_running(std::int64_t pid) {
    // The INT_MAX bound keeps the id within the range of a process id.
    if (pid <= 0 || pid > INT_MAX) return false;
    // /proc/<id> answers for a thread's id too: only the id of a thread group is a process.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    char state = 0;
    std::int64_t group = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("State:")) {
            auto at = line.find_first_not_of(" \t", 6);
            if (at != std::string::npos) state = line[at];
        } else if (line.starts_with("Tgid:")) {
            group = std::strtoll(line.c_str() + 5, nullptr, 10);
        }
    }
    // A missing status file leaves group at -1, so the result is false. A zombie ('Z') or dead
    // ('X') state also counts as not running.
    return group == pid && state != 0 && state != 'Z' && state != 'X';
}

}  // namespace orvex::platform
