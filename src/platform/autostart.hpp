// Starting a program when the user logs in (the Run key's stand-in): an XDG autostart entry
// "<name>.desktop" in $XDG_CONFIG_HOME/autostart (else ~/.config/autostart).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/expected.hpp"

namespace orvex::platform {

// The entry's file; none without a configuration folder.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view name);

// Writes (or replaces) the entry that starts `program` with `args`. The error text on failure.
Status enable_autostart(std::string_view name, const std::filesystem::path& program,
                        const std::vector<std::string>& args);
// Removes the entry; a missing one is an error ("No such file or directory (os error 2)").
Status disable_autostart(std::string_view name);
// Whether the entry exists.
bool autostart_enabled(std::string_view name);

// The Exec value that runs `program` with `args`, quoted by the Desktop Entry rules.
std::string desktop_exec_value(const std::filesystem::path& program,
                               const std::vector<std::string>& args);

}  // namespace orvex::platform
