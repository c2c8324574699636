// The disk report: one "diskChannel" event per fixed disk to the calling window.
#pragma once

#include <string>

#include "platform/disks.hpp"
#include "shell/shell.hpp"

namespace orvex::os_operations {

// Writes every disk to standard output (removable ones included) and emits a `SerializeDisk`
// record {name, mount_point, total_space, available_space} per fixed disk, in mount-point order,
// to `window` only.
void get_disk_info(shell::AppHandle& app, const std::string& window,
                   const platform::DiskSources& sources = {});

}  // namespace orvex::os_operations
