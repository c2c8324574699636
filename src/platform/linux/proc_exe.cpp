/*
 * Takes the " (deleted)" suffix off a text read from a /proc exe link, unless the name with the
 * suffix is itself the running file, which is compared by device and inode.
 */
#include "proc_exe.hpp"

#include <sys/stat.h>

#include <string_view>

namespace orvex::platform::detail {

std::string running_file_path(const std::string& link, std::string text) {
    static constexpr std::string_view deleted = " (deleted)";
    // A text that is only " (deleted)" is returned unchanged.
    if (text.size() <= deleted.size() || !text.ends_with(deleted)) return text;
    struct stat running {
    }, named{};
    bool same = ::stat(link.c_str(), &running) == 0 && ::stat(text.c_str(), &named) == 0 &&
                running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    if (!same) text.resize(text.size() - deleted.size());
    return text;
}

}  // namespace orvex::platform::detail
