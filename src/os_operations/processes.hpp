// The product's processes and its folders: start the product, ask for and end a process, delete a
// folder tree, show a folder in the file manager. None of them waits for a program it starts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orvex::os_operations {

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

}  // namespace orvex::os_operations
