// Per-user folders: the stand-ins for the roaming app-data, local data and temporary folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "result/expected.hpp"

namespace orvex::platform {

// $XDG_CONFIG_HOME, else ~/.config (the roaming application-data folder).
std::optional<std::filesystem::path> roaming_dir();
// $XDG_DATA_HOME, else ~/.local/share (the local application-data folder).
std::optional<std::filesystem::path> local_data_dir();
// The user's own temporary folder: "orvex-<uid>" (mode 0700) under $TMPDIR, else /tmp. Created
// when missing; none when it exists but is not a folder owned by us with no access for others.
std::optional<std::filesystem::path> user_temp_dir();
// Where the user's own temporary folder is, whether or not it can be used.
std::filesystem::path user_temp_dir_location();
// $XDG_RUNTIME_DIR, else a per-user 0700 folder "orvex-run-<uid>" under /tmp, checked to be ours.
std::optional<std::filesystem::path> runtime_dir();
// The web helper's socket ("orvex-pipe" in the runtime folder).
std::optional<std::filesystem::path> pipe_path();
// The running executable's path, as the user runs it (also after its file was replaced or removed
// while it runs); `error` (when given) says why it cannot be found.
std::optional<std::filesystem::path> executable_path(std::error_code* error = nullptr);

// Creates `dir` (mode 0700) when missing and checks that it is a real folder (not a link) owned
// by the current user that nobody else may enter.
bool ensure_private_dir(const std::filesystem::path& dir);
// The same; the reason when `dir` is not (and cannot be made) such a folder.
Status make_private_dir(const std::filesystem::path& dir);

}  // namespace orvex::platform
