// Showing folders and files in the desktop's file manager (the Explorer's stand-in).
#pragma once

#include <filesystem>

namespace orvex::platform {

// Opens the folder. Not waited for.
void show_folder(const std::filesystem::path& folder);
// Opens the file's folder with the file selected. Not waited for; the file need not exist.
void show_item(const std::filesystem::path& file);

}  // namespace orvex::platform
