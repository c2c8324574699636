/*
 * Writes the helper's log lines to one file descriptor shared by all threads. open() sets the
 * descriptor, write_line() formats each line and appends it, and start_afresh() empties the file.
 * A mutex guards the descriptor, so a line is never written while another thread swaps or closes
 * the file. Until open() has run, and after it fails, every line is dropped.
 */
#include "helper_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "fsops.hpp"

namespace orvex::helper::log {
namespace {
std::mutex g_mutex;
int g_fd = -1;

// The line is built outside the lock and written with one write() call under it, so lines from
// different threads do not interleave. The milliseconds come from the epoch count modulo 1000:
// 1234 ms gives ".234]".
void write_line(const char* level, std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[64];
    std::size_t n = std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S", &tm);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::string line(stamp, n);
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d]", static_cast<int>(ms));
    line += frac;
    line += "[helper][";
    line += level;
    line += "] ";
    line += message;
    line += '\n';
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0) {
        ssize_t ignored = ::write(g_fd, line.data(), line.size());
        (void)ignored;
    }
}
}  // namespace

// A failed folder creation is ignored here, because open_own_file then fails and the helper runs
// without a log. The old descriptor is closed under the lock so that no writer still uses it.
void open(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // Only a regular file holds the log: in a FIFO's place the helper runs without one.
    int fd = open_own_file(file, O_WRONLY | O_CREAT | O_APPEND, 0600).value_or(-1);
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0) ::close(g_fd);
    g_fd = fd;
}

// The file was opened with O_APPEND, so after truncation the next line lands at offset 0 rather
// than past a hole.
void start_afresh() {
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0 && ::ftruncate(g_fd, 0) != 0) {
        // A log that cannot be emptied keeps growing; the lines still reach it.
    }
}

void info(std::string_view message) {
    write_line("INFO", message);
}
void warn(std::string_view message) {
    write_line("WARN", message);
}
void error(std::string_view message) {
    write_line("ERROR", message);
}

}  // namespace orvex::helper::log
