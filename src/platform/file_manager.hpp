// Showing folders and files in the desktop's file manager (the Explorer's stand-in).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace orvex::platform {

// Called with the error text when neither the file manager nor xdg-open could be started (possibly
// later, from the main loop).
using OpenFailed = std::function<void(const std::string& error)>;

// Opens the folder. Not waited for.
void show_folder(const std::filesystem::path& folder, OpenFailed on_failure = nullptr);
// Opens the file's folder with the file selected. Not waited for; the file need not exist.
void show_item(const std::filesystem::path& file);

}  // namespace orvex::platform
