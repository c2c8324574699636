#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/logging.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace orvex::logging;
using namespace std::chrono;

namespace {

system_clock::time_point make_local_time(int y, int mo, int d, int h, int mi, int s, int ms) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm)) + milliseconds(ms);
}

using orvex::test_support::read_file;
using orvex::test_support::TempDir;

}  // namespace

TEST(LogLineFormat, Table) {
    struct Case {
        int ms;
        std::string_view target;
        Level level;
        std::string message;
        std::string expected;
    } cases[] = {
        {42, "app", Level::Info, "Logging setup successfully!",
         "[2023-06-06][14:03:07.042][app][INFO] Logging setup successfully!\n"},
        {7, "app::logging::logging", Level::Warn, "a, b, c",
         "[2023-06-06][14:03:07.007][app::logging::logging][WARN] a, b, c\n"},
        {0, "app", Level::Error, "boom", "[2023-06-06][14:03:07.000][app][ERROR] boom\n"},
        {999, "app::os_operations::os_operations", Level::Debug, "a\nb",
         "[2023-06-06][14:03:07.999][app::os_operations::os_operations][DEBUG] a\nb\n"},
    };
    for (const auto& c : cases) {
        auto when = make_local_time(2023, 6, 6, 14, 3, 7, c.ms) +
                    microseconds(900);  // truncated, not rounded
        EXPECT_EQ(format_log_line(when, c.target, c.level, c.message), c.expected);
    }
}

// Before the logger is installed nothing reaches standard output or a file, though the logging
// library would print by default.
TEST(LoggerSetup, SilentBeforeSetupThenWritesBothOutputs) {
    TempDir roaming_dir("orvex-spine-roaming-");
    const fs::path& roaming = roaming_dir.path;
    ::setenv("XDG_CONFIG_HOME", roaming.c_str(), 1);
    fs::create_directories(roaming / "Velmora");
    { std::ofstream(roaming / "Velmora" / "orvex-launcher.log") << "previous run\n"; }

    silence_until_setup();
    ::testing::internal::CaptureStdout();
    spdlog::info("library default logger");
    info(target::app, "too early");
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(setup_logger());
    trace(target::app, "dropped trace");
    debug(target::app, "kept debug");
    logger_warn("x, y");
    logger_error("first\nsecond");
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();

    std::string file = read_file(roaming / "Velmora" / "orvex-launcher.log");
    EXPECT_EQ(file.find("previous run"), std::string::npos) << "the old log is deleted at start";
    EXPECT_EQ(file.find("too early"), std::string::npos);
    EXPECT_EQ(file.find("dropped trace"), std::string::npos);
    EXPECT_NE(file.find("[app][DEBUG] kept debug\n"), std::string::npos);
    EXPECT_NE(file.find("[app::logging::logging][WARN] x, y\n"), std::string::npos);
    EXPECT_NE(file.find("[app::logging::logging][ERROR] first\nsecond\n"), std::string::npos);
    // Standard output has the set-up print, then the same lines as the file.
    EXPECT_EQ(out, "setup logger...\n" + file);
    EXPECT_FALSE(setup_logger()) << "a second set-up is refused";
}

// With no roaming folder nothing is written anywhere for the whole run: the set-up prints nothing
// (not even "setup logger..."), the three logger commands write no line and no log file appears
// (none in the working folder either). It runs in a fresh process: a logger that an earlier test
// of this program installed would write.
TEST(LoggerSetup, NoRoamingFolderMeansNoLogAndCommandsStillAnswer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static TempDir cwd_dir("orvex-spine-cwd-");  // removed by std::exit below
            const fs::path& cwd = cwd_dir.path;
            ::chdir(cwd.c_str());
            ::unsetenv("XDG_CONFIG_HOME");
            ::unsetenv("HOME");
            ::testing::internal::CaptureStdout();
            auto answer = setup_logger();
            logger_log("nothing happens");
            logger_warn("nothing happens");
            logger_error("nothing happens");
            std::fflush(stdout);
            std::string out = ::testing::internal::GetCapturedStdout();
            auto made = std::distance(fs::recursive_directory_iterator(cwd),
                                      fs::recursive_directory_iterator());
            std::fprintf(stderr,
                         "set-up: %s; standard output: \"%s\"; log file: %s; files made: %ld\n",
                         (answer ? std::string("success") : answer.error()).c_str(), out.c_str(),
                         log_file() ? log_file()->c_str() : "none", static_cast<long>(made));
            ::chdir("/");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "set-up: config_dir path not found; standard output: \"\"; log file: none; files made: "
        "0\n");
}

// A relative XDG_CONFIG_HOME is ignored, as the XDG rules say: the log goes below the home folder,
// not below whatever the working folder is. In a fresh process, as above.
TEST(LoggerSetup, ARelativeConfigFolderIsIgnored) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static TempDir cwd_dir("orvex-spine-cwd-");  // removed by std::exit below
            static TempDir home_dir("orvex-spine-home-");
            ::chdir(cwd_dir.path.c_str());
            ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
            ::setenv("HOME", home_dir.path.c_str(), 1);
            ::testing::internal::CaptureStdout();
            auto answer = setup_logger();
            logger_log("where am I");
            std::fflush(stdout);
            ::testing::internal::GetCapturedStdout();
            fs::path expected = home_dir.path / ".config" / "Velmora" / "orvex-launcher.log";
            auto made = std::distance(fs::recursive_directory_iterator(cwd_dir.path),
                                      fs::recursive_directory_iterator());
            std::fprintf(stderr,
                         "set-up: %s; log below the home folder: %s; files made here: %ld\n",
                         answer ? "success" : answer.error().c_str(),
                         log_file() == expected && fs::exists(expected) ? "yes" : "no",
                         static_cast<long>(made));
            ::chdir("/");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "set-up: success; log below the home folder: yes; files made here: 0\n");
}
