// The autostart entry: written, replaced, removed; judged by desktop-file-validate and by GIO,
// which reads and starts it the way a desktop session does at log-in.
#include "platform/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include "platform/dirs.hpp"
#include "support/command_calls.hpp"

namespace command_test {
namespace {

const std::string feature_target = "app::app_features::app_features";

LogMessage feature_info(const std::string& text) {
    return {feature_target, "INFO", text};
}

// What GIO makes of the entry's Exec line: the argument vector a session would start.
std::vector<std::string> exec_argv(const fs::path& entry) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> argv;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gchar** parsed = nullptr;
        if (exec && g_shell_parse_argv(exec, nullptr, &parsed, nullptr)) {
            for (gchar** a = parsed; *a; ++a) {
                // "%%" is the field code of a literal "%".
                std::string arg = *a;
                for (auto at = arg.find("%%"); at != std::string::npos;
                     at = arg.find("%%", at + 1)) {
                    arg.erase(at, 1);
                }
                argv.push_back(arg);
            }
            g_strfreev(parsed);
        }
        g_free(exec);
    }
    g_key_file_free(file);
    return argv;
}

TEST(Autostart, TrueTwiceFalseTwice) {
    fs::path entry = config_home() / "autostart" / "Orvex-Launcher.desktop";
    FakeApp app;
    LogCursor log;

    for (int i = 0; i < 2; ++i) {
        auto r = call(app, "set_autostart_enabled", {{"enabled", true}});
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(r.value.is_null());
        ASSERT_TRUE(fs::is_regular_file(entry));
        auto valid = run({"desktop-file-validate", entry.string()});
        EXPECT_TRUE(valid.exited_with(0)) << valid.out;
        EXPECT_EQ(trimmed(valid.out), "");
        EXPECT_EQ(exec_argv(entry), std::vector<std::string>{fs::read_symlink("/proc/self/exe")});
    }
    // Only the entry is left behind: no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
              1);

    for (int i = 0; i < 2; ++i) {
        auto r = call(app, "set_autostart_enabled", {{"enabled", false}});
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(r.value.is_null());
        EXPECT_FALSE(fs::exists(entry));
    }

    std::vector<LogMessage> expected = {
        feature_info("Setup auto start successfully!"),
        feature_info("is autostart true"),
        feature_info("Setup auto start successfully!"),
        feature_info("is autostart true"),
        feature_info("Setup auto start successfully!"),
        feature_info("is autostart false"),
        feature_info("Failed setting up autostart! \n -> No such file or directory (os error 2)"),
        feature_info("is autostart false"),
    };
    EXPECT_EQ(log.messages(), expected);
}

TEST(Autostart, FailureIsLoggedAndTheReadBackTellsTheState) {
    // A folder where the entry should be: it can be neither written nor removed.
    fs::path entry = config_home() / "autostart" / "Orvex-Launcher.desktop";
    fs::create_directories(entry / "blocker");
    FakeApp app;
    LogCursor log;
    call(app, "set_autostart_enabled", {{"enabled", true}});
    call(app, "set_autostart_enabled", {{"enabled", false}});
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0],
              feature_info("Failed setting up autostart! \n -> Is a directory (os error 21)"));
    EXPECT_EQ(messages[1], feature_info("is autostart true"));
    EXPECT_EQ(messages[2],
              feature_info("Failed setting up autostart! \n -> Is a directory (os error 21)"));
    EXPECT_EQ(messages[3], feature_info("is autostart true"));
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
              1)
        << "a failed write leaves no temporary file";
    fs::remove_all(entry);
}

// A path with the characters the Exec rules treat specially: the entry is valid and reads back as
// the path; started by GIO, the right program runs. ("%" is checked without the start: GIO looks
// the program up before it expands "%%", so it refuses such an entry whatever the quoting.)
TEST(Autostart, ExecQuotingSurvivesADesktopLaunch) {
    config_home();
    TempDir tmp;
    {
        fs::path percent = tmp.path / "100% sure" / "Orvex Launcher.exe";
        auto enabled =
            orvex::platform::enable_autostart("Orvex-Percent-Check", percent, {"50%", "%f"});
        ASSERT_TRUE(enabled) << enabled.error();
        auto entry = orvex::platform::autostart_entry_path("Orvex-Percent-Check");
        auto valid = run({"desktop-file-validate", entry->string()});
        EXPECT_TRUE(valid.exited_with(0)) << valid.out;
        EXPECT_EQ(exec_argv(*entry), (std::vector<std::string>{percent.string(), "50%", "%f"}));
        auto disabled = orvex::platform::disable_autostart("Orvex-Percent-Check");
        EXPECT_TRUE(disabled) << disabled.error();
    }
    fs::path folder =
        tmp.path / "Velmora Apps $HOME `id` \"q\" 'single' back\\slash ; & | < > ~ * ? #";
    fs::create_directories(folder);
    fs::path program = folder / "Orvex Launcher.exe";
    fs::path fifo = tmp.path / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(program, "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" + fifo.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);

    const std::string name = "Orvex-Quoting-Check";
    auto enabled = orvex::platform::enable_autostart(name, program, {});
    ASSERT_TRUE(enabled) << enabled.error();
    auto entry = orvex::platform::autostart_entry_path(name);
    ASSERT_TRUE(entry);
    auto valid = run({"desktop-file-validate", entry->string()});
    EXPECT_TRUE(valid.exited_with(0)) << valid.out;
    EXPECT_EQ(exec_argv(*entry), std::vector<std::string>{program.string()});

    // Open the reading end first so the program's write does not wait; then let GIO start it.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry->c_str());
    ASSERT_NE(info, nullptr) << "GIO refused the entry";
    GError* err = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err))
        << (err ? err->message : "");
    g_object_unref(info);
    std::string got = read_fifo(fd);
    EXPECT_EQ(got, program.string() + "|0");
    auto disabled = orvex::platform::disable_autostart(name);
    EXPECT_TRUE(disabled) << disabled.error();
}

// A launcher whose file was replaced while it runs (an upgrade moves the new file over it): the
// entry and the updater's line name the path the user runs, not the kernel's "(deleted)" text
// for the old file. A file whose own name ends so keeps that name.
TEST(Autostart, AReplacedRunningProgramWritesItsOwnPath) {
    struct Case {
        const char* file_name;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"Orvex Launcher.exe", true},
        {"Orvex Launcher.exe (deleted)", true},
        {"Orvex Launcher.exe (deleted)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file_name) + (c.replaced ? ", replaced" : ", kept"));
        TempDir tmp;
        fs::path program = tmp.path / "Velmora Launcher" / c.file_name;
        fs::path config = tmp.path / "config", upgrade = tmp.path / "new version";
        fs::create_directories(program.parent_path());
        fs::create_directories(config);
        fs::copy_file(ORVEX_TEST_REPLACED_LAUNCHER, program);
        write_file(upgrade, "#!/bin/sh\n");
        // The program says "ready" once it runs; only then is the new file moved over it.
        auto ran = run({"bash", "-c",
                        "set -o pipefail; \"$1\" \"$2\" \"$3\" | { while read -r line; do "
                        "[ \"$line\" = ready ] && break; done; "
                        "if [ \"$3\" = replaced ]; then mv \"$4\" \"$1\"; fi; cat >/dev/null; }",
                        "sh", program.string(), config.string(), c.replaced ? "replaced" : "kept",
                        upgrade.string()});
        ASSERT_TRUE(ran.exited_with(0)) << ran.status;
        EXPECT_EQ(fs::exists(upgrade), !c.replaced);

        fs::path entry = config / "autostart" / "Orvex-Launcher.desktop";
        EXPECT_EQ(exec_argv(entry), std::vector<std::string>{program.string()});
        auto messages =
            parse_log(orvex::test_support::read_file(config / "Velmora" / "orvex-launcher.log"));
        auto has = [&](const LogMessage& m) {
            return std::find(messages.begin(), messages.end(), m) != messages.end();
        };
        EXPECT_TRUE(has(feature_info("Setup auto start successfully!")));
        EXPECT_TRUE(has({"app::launcher_updater::launcher_updater", "INFO",
                         "Path of this executable is: " + program.string()}));
    }
}

TEST(StartupFlag, FalseUntilSetThenTrue) {
    FakeApp app;
    LogCursor log;
    EXPECT_EQ(call(app, "get_startup_value", nlohmann::json::object()).value, false);
    EXPECT_TRUE(call(app, "set_startup_value", nlohmann::json::object()).value.is_null());
    EXPECT_EQ(call(app, "get_startup_value", nlohmann::json::object()).value, true);
    EXPECT_TRUE(call(app, "set_startup_value", nlohmann::json::object()).value.is_null());
    EXPECT_EQ(call(app, "get_startup_value", nlohmann::json::object()).value, true);
    std::vector<LogMessage> expected = {{"app", "INFO", "requested startup value: false"},
                                        {"app", "INFO", "requested startup value: true"},
                                        {"app", "INFO", "requested startup value: true"}};
    EXPECT_EQ(log.messages(), expected);
}

}  // namespace
}  // namespace command_test
