/*
 * Thin wrappers over platform calls that start the product as a detached process, check or
 * force-end a process by id, remove a folder tree and show a folder in the file manager. Each call
 * logs its request under the os_operations target; no state is shared between them, so they may be
 * called in any order.
 */
#include "logging/logging.hpp"
#include "os_operations/os_operations.hpp"
#include "platform/file_manager.hpp"
#include "platform/process_list.hpp"
#include "platform/remove_tree.hpp"
#include "platform/spawn.hpp"

namespace orvex::os_operations {
using logging::target::os_operations;

std::uint32_t start_orvex_instance(const std::string& path,
                                   const std::array<std::string, 2>& args) {
    // The second argument is the user's token: it stays out of the log.
    logging::info(os_operations, "args for orvex startup call " + path + " " + args[0]);
    // Both arguments reach the new process, but only the first was logged above.
    platform::SpawnResult started = platform::spawn_detached(path, {args[0], args[1]});
    // Stays 0 unless the spawn succeeded, so callers and the log below read 0 as a failed start.
    std::uint32_t result = 0;
    if (started) {
        logging::info(os_operations, "Started Orvex successfully");
        result = static_cast<std::uint32_t>(*started);
    } else {
        logging::error(os_operations, "Error while starting Orvex : " + started.error());
    }
    logging::info(os_operations, "Started Orvex: " + std::to_string(result));
    return result;
}

bool check_pid(std::uint32_t pid) {
    logging::info(os_operations, "Check if PID: " + std::to_string(pid) + " exists.");
    return platform::process_running(pid);
}

void terminate_pid(std::uint32_t pid) {
    logging::info(os_operations, "Terminate PID: " + std::to_string(pid) + " exists.");
    platform::kill_process(pid);
}

void delete_path_recursive(const std::string& path) {
    logging::info(os_operations, "Remove directory recursive: " + path);
    // The outcome is logged either way; the caller learns nothing of it.
    if (auto removed = platform::remove_tree(path); !removed) {
        logging::info(os_operations, "Error while removing dir : " + removed.error());
    } else {
        logging::info(os_operations, "Removing dir successfully");
    }
}

void open_directory_in_explorer(const std::string& path) {
    // A failure reaches only this callback, which logs it; the function itself returns nothing.
    platform::show_folder(path, [](const std::string& failure) {
        logging::error(os_operations, "Could not open the folder in the file manager: " + failure);
    });
}

}  // namespace orvex::os_operations
