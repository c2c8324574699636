// The helper's own log, "helper.log" in the Velmora folder under the roaming folder: started
// anew by every helper that comes to serve the pipe, so it stays small. Request texts are never
// logged whole: they carry the user's token.
#pragma once

#include <filesystem>
#include <string_view>

namespace orvex::helper::log {

// Opens the log for appending; without a roaming folder the helper runs without a log.
void open(const std::filesystem::path& file);
// Empties the log; only the helper that holds the pipe's lock may.
void start_afresh();
void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);

}  // namespace orvex::helper::log
