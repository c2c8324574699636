// The launcher's log: one file per run ("orvex-launcher.log" in the Velmora folder under the
// roaming folder) plus the same lines on standard output. Every module logs through this facade
// with its module path as the target.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result/expected.hpp"

namespace orvex::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

namespace target {
inline constexpr std::string_view app = "app";
inline constexpr std::string_view app_features = "app::app_features::app_features";
inline constexpr std::string_view logging = "app::logging::logging";
inline constexpr std::string_view web_helper_com = "app::web_helper_com::web_helper_com";
inline constexpr std::string_view os_operations = "app::os_operations::os_operations";
inline constexpr std::string_view launcher_updater = "app::launcher_updater::launcher_updater";
}  // namespace target

std::string_view level_name(Level level);

// "[%Y-%m-%d][%H:%M:%S.%3f][target][LEVEL] message\n", local time, milliseconds truncated.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            Level level, std::string_view message);

// Sets the log up; an error text when it failed (the run then goes on without a log).
orvex::Status setup_logger();

// Writes one record when a logger is installed and the level passes the filter (debug).
void log(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view t, std::string_view m) {
    log(Level::Error, t, m);
}
inline void warn(std::string_view t, std::string_view m) {
    log(Level::Warn, t, m);
}
inline void info(std::string_view t, std::string_view m) {
    log(Level::Info, t, m);
}
inline void debug(std::string_view t, std::string_view m) {
    log(Level::Debug, t, m);
}
inline void trace(std::string_view t, std::string_view m) {
    log(Level::Trace, t, m);
}

// The Velmora folder and the log file; none without a roaming folder.
std::optional<std::filesystem::path> log_dir();
std::optional<std::filesystem::path> log_file();

// Commands of the interface.
void logger_log(const std::string& message);
void logger_warn(const std::string& message);
void logger_error(const std::string& message);
void open_log_path_in_explorer();

// Drops every record until setup_logger installs the logger (the logging library would print by
// default). Called first thing in main.
void silence_until_setup();

}  // namespace orvex::logging
