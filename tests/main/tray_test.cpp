// The tray handler's log lines: which event writes which text at which level (the clicks and
// items themselves are driven through a real tray host by the GUI tests).
#include "app_features/app_features.hpp"
#include "support/command_calls.hpp"

namespace command_test {
namespace {

using orvex::shell::TrayEventKind;

TEST(TrayEvents, LogTextsAndLevels) {
    config_home();
    struct Case {
        const char* what;
        TrayEventKind kind;
        std::string id;
        std::vector<std::string> windows;
        std::vector<LogMessage> lines;
    };
    const std::vector<std::string> both{"main", "splashscreen"};
    const LogMessage left{"app", "INFO", "system tray received a left click"};
    const std::vector<Case> cases = {
        {"left click", TrayEventKind::LeftClick, "", both, {left}},
        {"left click, no main window",
         TrayEventKind::LeftClick,
         "",
         {"splashscreen"},
         {left, {"app", "ERROR", "Couldn't find main window!"}}},
        {"start-default",
         TrayEventKind::MenuItemClick,
         "start-default",
         both,
         {{"app", "INFO", "Start Orvex default version via system tray"}}},
        {"terminate-app",
         TrayEventKind::MenuItemClick,
         "terminate-app",
         both,
         {{"app", "INFO", "terminate app via system tray"}}},
        {"another item", TrayEventKind::MenuItemClick, "Terminate-app", both, {}},
        {"right click", TrayEventKind::RightClick, "", both, {}},
        {"double click", TrayEventKind::DoubleClick, "", both, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeApp app;
        app.windows = c.windows;
        LogCursor log;
        orvex::app_features::handle_tray_event(app, {c.kind, c.id});
        EXPECT_EQ(log.messages(), c.lines);
    }
    // "quit" ends the process (the stand-in throws) and logs nothing.
    FakeApp app;
    LogCursor log;
    EXPECT_THROW(
        orvex::app_features::handle_tray_event(app, {TrayEventKind::MenuItemClick, "quit"}),
        std::runtime_error);
    EXPECT_EQ(log.raw(), "");
}

}  // namespace
}  // namespace command_test
