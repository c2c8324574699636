#include "platform/process_list.hpp"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

namespace orvex::platform {

std::vector<std::int64_t> processes_named(std::string_view name) {
    std::vector<std::int64_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        // /proc/PID/comm is cut at 15 bytes, so the name comes from the executable's path.
        std::string link = "/proc/" + std::string(e->d_name) + "/exe";
        char buf[PATH_MAX];
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n <= 0) continue;
        std::string_view path(buf, static_cast<size_t>(n));
        auto slash = path.rfind('/');
        std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (file == name) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

bool process_running(std::int64_t pid) {
    if (pid <= 0 || pid > INT_MAX) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the command name, which is in parentheses and may itself hold ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace orvex::platform
