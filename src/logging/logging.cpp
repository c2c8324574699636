#include "logging/logging.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/dirs.hpp"
#include "platform/file_manager.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"
#include "result/expected.hpp"

namespace orvex::logging {
namespace fs = std::filesystem;

namespace {
// The installed logger; written once, on the main thread, before any other thread logs.
std::shared_ptr<spdlog::logger> g_logger;
std::atomic<bool> g_installed{false};

// The log file's output: each line goes to the file in one write, unbuffered, so the file holds
// every line logged so far; a write that fails loses that line only.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit LogFileSink(int fd) : fd_(fd) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void flush_() override {}

  private:
    int fd_;
};

// Opens the log file for appending, created when missing. Only a regular file can hold the log:
// anything else in its place (a folder, a FIFO, a device) is refused, and the open never waits
// (a FIFO without a reader would hold the start for good).
Expected<int> open_log_file(const fs::path& file) {
    auto log = platform::open_regular_file(file, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (!log)
        return unexpected("Failed opening file " + file.string() +
                          " for writing: " + log.error().text);
    ::fcntl(*log, F_SETFL, O_APPEND);
    return *log;
}
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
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
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    std::string line;
    line.reserve(64 + target.size() + message.size());
    line.append(stamp)
        .append("[")
        .append(target)
        .append("][")
        .append(level_name(level))
        .append("] ");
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
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

orvex::Status setup_logger() {
    using target::logging;
    auto roaming = platform::roaming_dir();
    if (!roaming) {
        error(logging, "config dir not found");
        return unexpected(std::string("config_dir path not found"));
    }
    info(logging, "config_dir path found");
    fs::path dir = *roaming / "Velmora";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        warn(logging, "failed creating log dir \n " + ec.message());
    else
        info(logging, "created log dir successfully");
    fs::path file = dir / "orvex-launcher.log";
    // Only a file is deleted, never a folder in its place.
    if (::unlink(file.c_str()) != 0) {
        warn(logging, "failed removing old log file \n " + platform::os_error_text(errno));
    } else {
        info(logging, "removed old log file successfully");
    }
    std::fputs("setup logger...\n", stdout);
    std::fflush(stdout);

    if (g_installed.load())
        return unexpected(std::string(
            "attempted to set a logger after the logging system was already initialized"));
    auto opened = open_log_file(file);
    if (!opened) return unexpected(opened.error());
    auto file_sink = std::make_shared<LogFileSink>(*opened);
    // Each sink writes a whole line under its own lock; the line is formatted once, by us.
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    out->set_pattern("%v");
    file_sink->set_pattern("%v");
    auto logger =
        std::make_shared<spdlog::logger>("orvex", spdlog::sinks_init_list{out, file_sink});
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    logger->set_error_handler([](const std::string&) {});
    g_logger = std::move(logger);
    g_installed.store(true, std::memory_order_release);
    return {};
}

void log(Level level, std::string_view target, std::string_view message) {
    if (level == Level::Trace || !g_installed.load(std::memory_order_acquire)) return;
    std::string line = format_log_line(std::chrono::system_clock::now(), target, level, message);
    line.pop_back();  // the sinks add the line feed
    g_logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

void logger_log(const std::string& message) {
    info(target::logging, message);
}
void logger_warn(const std::string& message) {
    warn(target::logging, message);
}
void logger_error(const std::string& message) {
    error(target::logging, message);
}

void open_log_path_in_explorer() {
    if (auto file = log_file()) platform::show_item(*file);
}

}  // namespace orvex::logging
