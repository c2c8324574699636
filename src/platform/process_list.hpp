// The running processes, by executable file name and by id.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvex::platform {

// Ids of the processes whose executable's file name is exactly `name` (case-sensitive).
std::vector<std::int64_t> processes_named(std::string_view name);
// True when a process with this id exists and is not a zombie.
bool process_running(std::int64_t pid);

}  // namespace orvex::platform
