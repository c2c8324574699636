// Start-up: the single-instance rule, the log, the managed state and handing the application to the
// shell, whose setup hook starts the helper bridge's long-lived tasks.
#pragma once

#include <filesystem>
#include <string_view>

#include "shell/shell.hpp"

namespace orvex::main {

inline constexpr std::string_view launcher_exe_name = "Orvex Launcher.exe";
inline constexpr std::string_view web_helper_relative_path =
    "../rsc/web_helper/win-x64/VelmoraWebHelper.exe";

// True when two or more running processes bear exactly this executable name; prints a
// "found process <pid>" line for each.
bool check_already_running(std::string_view exe_name);

// Runs the launcher; does not return while the shell runs. The exit code on return.
int launcher_main(int argc, char** argv);

// The process entry: runs launcher_main and turns its outcome into the exit code.
int entry_point(int argc, char** argv);

}  // namespace orvex::main
