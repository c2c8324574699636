// What the launcher asks of the operating system: the product's processes and its folders, the
// disk report, and the scenario archives.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/disks.hpp"
#include "shell/app_handle.hpp"

namespace orvex::os_operations {

// The product's processes and its folders: start the product, ask for and end a process, delete a
// folder tree, show a folder in the file manager. None of them waits for a program it starts.

// Starts `path` with the two arguments ("-userToken" and the token). The new process's id, 0 when
// the start failed. The second argument is never logged. The product lives on without us.
std::uint32_t start_orvex_instance(const std::string& path, const std::array<std::string, 2>& args);
// Whether a process with this id runs (a zombie does not).
bool check_pid(std::uint32_t pid);
// Force-ends the process; 0 and ids above INT_MAX are left alone like a missing process.
void terminate_pid(std::uint32_t pid);
// Removes the folder and everything below it. Links are removed as links, never followed; a path
// that is a link is removed as a link. A file is not removed.
void delete_path_recursive(const std::string& path);
// Shows the folder in the file manager; not waited for.
void open_directory_in_explorer(const std::string& path);

// The disk report: one "diskChannel" event per fixed disk to the calling window.

// Writes every disk to standard output (removable ones included) and emits a `SerializeDisk`
// record {name, mount_point, total_space, available_space} per fixed disk, in mount-point order,
// to `window` only.
void get_disk_info(shell::AppHandle& app, const std::string& window,
                   const platform::DiskSources& sources = {});

// Scenario archives: packing a scenario (its file and, if wanted, its save data) into
// "<scenarioName>.orvex" and unpacking such an archive into the scenario root. Both run on the
// calling thread and log what happened; neither reports an outcome to the caller.

// The command `zip_directory`: `file_path` is the scenario folder, `scenario_file_name` the
// scenario file in it (and its entry name), the archive goes into the existing folder `target`.
void zip_directory(const std::string& file_path, const std::string& scenario_file_name,
                   const std::string& target, bool with_save_data,
                   const std::string& scenario_name);

// The command `unzip_directory`: unpacks the archive `source` into the scenario's folder below
// `target`. Without `replace`, an existing scenario file stops it before anything is written and
// the window `window` gets "file-already-exists" with {source, target}.
void unzip_directory(shell::AppHandle& app, const std::string& window, const std::string& source,
                     const std::string& target, bool replace);

}  // namespace orvex::os_operations
