#include <cstdio>

#include "logging/logging.hpp"
#include "os_operations/os_operations.hpp"
#include "protocol/events.hpp"
#include "utils/utf8.hpp"

namespace orvex::os_operations {

void get_disk_info(shell::AppHandle& app, const std::string& window,
                   const platform::DiskSources& sources) {
    auto disks = platform::list_disks(sources);
    // The listing is for a console only, never for the log file.
    std::fputs("=> disks:\n", stdout);
    std::fflush(stdout);
    for (const auto& disk : disks) {
        std::fputs((platform::describe_disk(disk) + "\n").c_str(), stdout);
        std::fflush(stdout);
        if (disk.removable) continue;
        // Event payloads must be UTF-8; a mount point with other bytes gets U+FFFD in their place.
        nlohmann::json record = {{"name", utils::to_utf8_lossy(disk.name)},
                                 {"mount_point", utils::to_utf8_lossy(disk.mount_point)},
                                 {"total_space", disk.total_space},
                                 {"available_space", disk.available_space}};
        if (auto emitted = app.emit_to(window, events::disk_channel, record)) {
            logging::info(logging::target::os_operations, "Emit succeeded");
        } else {
            logging::info(logging::target::os_operations, "Emit failed due to: " + emitted.error());
        }
    }
}

}  // namespace orvex::os_operations
