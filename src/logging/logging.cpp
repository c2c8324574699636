#include "logging/logging.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>

#include "platform/dirs.hpp"
#include "platform/file_manager.hpp"

namespace orvex::logging {
namespace fs = std::filesystem;

namespace {
// The installed logger; written once, on the main thread, before any other thread logs.
std::shared_ptr<spdlog::logger> g_logger;
std::atomic<bool> g_installed{false};
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            Level level, std::string_view message) {
    using namespace std::chrono;
    std::time_t secs = system_clock::to_time_t(when);
    auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d.%03d]", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    std::string line;
    line.reserve(64 + target.size() + message.size());
    line.append(stamp).append("[").append(target).append("][").append(level_name(level)).append("] ");
    line.append(message).append("\n");
    return line;
}

std::optional<fs::path> log_dir() {
    auto roaming = platform::roaming_dir();
    if (!roaming) return std::nullopt;
    return *roaming / "Velmora";
}

std::optional<fs::path> log_file() {
    auto dir = log_dir();
    if (!dir) return std::nullopt;
    return *dir / "orvex-launcher.log";
}

void silence_until_setup() {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

std::optional<std::string> setup_logger() {
    using target::logging;
    auto roaming = platform::roaming_dir();
    if (!roaming) {
        error(logging, "config dir not found");
        return std::string("config_dir path not found");
    }
    info(logging, "config_dir path found");
    fs::path dir = *roaming / "Velmora";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) warn(logging, "failed creating log dir \n " + ec.message());
    else info(logging, "created log dir successfully");
    fs::path file = dir / "orvex-launcher.log";
    if (!fs::remove(file, ec) || ec) {
        std::string why = ec ? ec.message() : std::string("No such file or directory (os error 2)");
        warn(logging, "failed removing old log file \n " + why);
    } else {
        info(logging, "removed old log file successfully");
    }
    std::fputs("setup logger...\n", stdout);
    std::fflush(stdout);

    if (g_installed.load()) return std::string("attempted to set a logger after the logging system was already initialized");
    std::shared_ptr<spdlog::sinks::basic_file_sink_mt> file_sink;
    try {
        file_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    } catch (const spdlog::spdlog_ex& e) {
        return std::string(e.what());
    }
    // Each sink writes a whole line under its own lock; the line is formatted once, by us.
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_pattern("%v");
    file_sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("orvex", spdlog::sinks_init_list{out, file_sink});
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    logger->set_error_handler([](const std::string&) {});
    g_logger = std::move(logger);
    g_installed.store(true, std::memory_order_release);
    return std::nullopt;
}

void log(Level level, std::string_view target, std::string_view message) {
    if (level == Level::Trace || !g_installed.load(std::memory_order_acquire)) return;
    std::string line = format_log_line(std::chrono::system_clock::now(), target, level, message);
    line.pop_back();  // the sinks add the line feed
    g_logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

void logger_log(const std::string& message) { info(target::logging, message); }
void logger_warn(const std::string& message) { warn(target::logging, message); }
void logger_error(const std::string& message) { error(target::logging, message); }

void open_log_path_in_explorer() {
    if (auto file = log_file()) platform::show_item(*file);
}

}  // namespace orvex::logging
