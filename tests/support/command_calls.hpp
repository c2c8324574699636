// Helpers of the native command tests: calls through the command table, a fresh configuration
// folder with the launcher's log in it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "main/command_table.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"

extern char** environ;

namespace command_test {
namespace fs = std::filesystem;

using orvex::test_support::FakeApp;
using orvex::test_support::Ran;
using orvex::test_support::run;
using orvex::test_support::TempDir;
using orvex::test_support::trimmed;

// One fresh configuration folder per test process, with the launcher's log set up in it.
inline const fs::path& config_home() {
    static TempDir dir;  // removed when the process ends
    static bool ready = [] {
        ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
        if (auto err = orvex::logging::setup_logger(); !err) throw std::runtime_error(err.error());
        return true;
    }();
    (void)ready;
    return dir.path;
}

struct LogMessage {
    std::string target;
    std::string level;
    std::string text;  // a message over several lines keeps its line feeds
    bool operator==(const LogMessage&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogMessage& m) {
    return os << "[" << m.target << "][" << m.level << "] " << m.text;
}

inline std::vector<LogMessage> parse_log(const std::string& text) {
    static const std::regex head(
        R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\.\d{3}\]\[([^\]]*)\]\[([A-Z]+)\] (.*)$)");
    std::vector<LogMessage> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, head)) {
            out.push_back({m[1], m[2], m[3]});
        } else if (!out.empty()) {
            out.back().text += "\n" + line;
        }
    }
    return out;
}

// The log lines written after the cursor was made.
class LogCursor {
  public:
    LogCursor() : start_(read().size()) {}
    std::string raw() const { return read().substr(start_); }
    std::vector<LogMessage> messages() const { return parse_log(raw()); }

  private:
    static std::string read() {
        return orvex::test_support::read_file(config_home() / "Velmora" / "orvex-launcher.log");
    }
    std::size_t start_;
};

struct Settled {
    nlohmann::json value;
    std::optional<std::string> error;
};

// A synchronous command through the launcher's command table.
inline Settled call(FakeApp& app, const std::string& cmd, const nlohmann::json& args,
                    const std::string& window = "main") {
    auto responder = std::make_shared<orvex::test_support::RecordingResponder>();
    orvex::main::dispatch_command(app, {cmd, args, window, responder});
    EXPECT_EQ(responder->count(), 1) << cmd;
    return {responder->value, responder->error};
}

// Everything written to the FIFO until its writer closes it.
inline std::string read_fifo(int fd) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        if (n == 0 && !got.empty()) break;  // the writer has closed it
    }
    ::close(fd);
    return got;
}

inline void write_file(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

}  // namespace command_test
