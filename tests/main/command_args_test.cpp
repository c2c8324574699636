/*
 * Exercises the command table from the page's side: reading JSON arguments for a row, dispatching
 * a call by name onto a FakeApp, and handling tray events. Calls go through dispatch_with with a
 * RecordingResponder, which keeps the answer so each test can inspect the value, the error or the
 * full page-visible answer afterwards. Async rows settle from their own task, so their tests call
 * wait() before reading the responder. Sync rows are checked straight after dispatch. Rejections
 * share one text shape, "invalid args `<key>` for command `<name>`: <reason>", whether they come
 * from read_args directly or through dispatch.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_features/app_features.hpp"
#include "main/command_table.hpp"
#include "support/command_calls.hpp"
#include "support/fake_app.hpp"
#include "web_helper_com/web_helper_com.hpp"

using namespace orvex;
using main::Answer;
using nlohmann::json;

namespace {

// Scans the table linearly and throws when no row has that name. A renamed or removed command
// therefore makes the test fail with the name instead of reading a wrong row.
const main::CommandRow& row(const std::string& name) {
    for (const auto& r : main::command_table())
        if (r.name == name) return r;
    throw std::runtime_error("no row " + name);
}

// The error text of reading the row's arguments from `args`; empty when they all fit.
std::string read_error(const std::string& name, const json& args) {
    // An empty registry is passed, so only the JSON arguments take part in what these cases check.
    shell::StateRegistry no_state;
    auto got = main::read_args(row(name), args, no_state);
    // Success maps to the empty string, which the case table uses for "every argument fits".
    return got ? "" : got.error();
}

// The responder is shared with the dispatched call, so an async row can still settle into it after
// dispatch_with has returned. The caller keeps it to wait on or inspect.
std::shared_ptr<test_support::RecordingResponder> dispatch(
    const std::vector<main::CommandRow>& table, test_support::FakeApp& app, const std::string& cmd,
    json args) {
    auto responder = std::make_shared<test_support::RecordingResponder>();
    main::dispatch_with(table, app, {cmd, std::move(args), "main", responder});
    return responder;
}

}  // namespace

TEST(CommandArgs, RejectionTexts) {
    // Common prefixes of the expected texts. The backticked key is the argument that failed, and
    // the reason follows the colon.
    const std::string pid = "invalid args `requestPid` for command `check_pid`: ";
    const std::string start_args = "invalid args `args` for command `start_orvex_instance`: ";
    struct Case {
        // Command name looked up in the table.
        std::string command;
        // Argument object as the page would send it.
        json args;
        std::string expected;  // empty: every argument fits
    } cases[] = {
        {"check_pid", json::object(), pid + "command check_pid missing required key requestPid"},
        {"check_pid", {{"requestPid", true}}, pid + "invalid type: boolean `true`, expected u32"},
        {"check_pid", {{"requestPid", -1}}, pid + "invalid value: integer `-1`, expected u32"},
        {"check_pid",
         {{"requestPid", 4294967296ull}},
         pid + "invalid value: integer `4294967296`, expected u32"},
        {"check_pid", {{"requestPid", 4294967295ull}}, ""},
        {"check_pid", {{"requestPid", 42}}, ""},
        {"check_pid", json::parse(R"({"requestPid": 7})"), ""},
        {"check_pid", json::parse(R"({"requestPid": -7})"),
         pid + "invalid value: integer `-7`, expected u32"},
        {"check_pid",
         {{"requestPid", 1.5}},
         pid + "invalid type: floating point `1.5`, expected u32"},
        // Decimals as the JSON reader writes them: every digit, never an exponent.
        {"check_pid", json::parse(R"({"requestPid": 1e-7})"),
         pid + "invalid type: floating point `0.0000001`, expected u32"},
        {"check_pid", json::parse(R"({"requestPid": 2.5e21})"),
         pid + "invalid type: floating point `2500000000000000000000.0`, expected u32"},
        {"check_pid", json::parse(R"({"requestPid": -0.5})"),
         pid + "invalid type: floating point `-0.5`, expected u32"},
        // The shortest digits that read back the same, then zeros; never the double's exact value
        // (1e23 is 99999999999999991611392 exactly). 2^64 is too large for an integer.
        {"check_pid", json::parse(R"({"requestPid": 1e23})"),
         pid + "invalid type: floating point `100000000000000000000000.0`, expected u32"},
        {"check_pid", json::parse(R"({"requestPid": 18446744073709551616})"),
         pid + "invalid type: floating point `18446744073709552000.0`, expected u32"},
        {"check_pid", json::parse(R"({"requestPid": -1.7976931348623157e308})"),
         pid + "invalid type: floating point `-17976931348623157" + std::string(292, '0') +
             ".0`, expected u32"},
        {"check_pid", json::parse(R"({"requestPid": 123.456e-10})"),
         pid + "invalid type: floating point `0.0000000123456`, expected u32"},
        {"check_pid", json::parse(R"({"requestPid": 5e-324})"),
         pid + "invalid type: floating point `0." + std::string(323, '0') + "5`, expected u32"},
        {"check_pid", json::parse(R"({"requestPid": 1234.5e1})"),
         pid + "invalid type: floating point `12345.0`, expected u32"},
        // Characters beyond ASCII that do not print are escaped as the reader does.
        {"check_pid",
         {{"requestPid", "a\u0085b\u2028c\u00e4"}},
         pid + "invalid type: string \"a\\u{85}b\\u{2028}c\u00e4\", expected u32"},
        // Space separators other than the blank and combining marks are escaped as well; a spacing
        // mark that extends no grapheme (U+0903) and letters with their marks composed are not.
        {"check_pid",
         {{"requestPid", "a\u00a0b\u3000c\u2009 d"}},
         pid + "invalid type: string \"a\\u{a0}b\\u{3000}c\\u{2009} d\", expected u32"},
        {"check_pid",
         {{"requestPid", "e\u0301\u20dd\u0bbe\u0903\u00e9"}},
         pid + "invalid type: string \"e\\u{301}\\u{20dd}\\u{bbe}\u0903\u00e9\", expected u32"},
        {"check_pid",
         {{"requestPid", "a\"b\\c\n"}},
         pid + "invalid type: string \"a\\\"b\\\\c\\n\", expected u32"},
        {"check_pid",
         {{"requestPid", "a\tb\rc"}},
         pid + "invalid type: string \"a\\tb\\rc\", expected u32"},
        // NUL has a short escape of its own; the other controls, DEL among them, their number.
        {"check_pid",
         {{"requestPid", std::string{'a', '\0', 'b', '\x7f', 'c', '\x01', '\x1f'}}},
         pid + "invalid type: string \"a\\0b\\u{7f}c\\u{1}\\u{1f}\", expected u32"},
        {"check_pid",
         {{"requestPid", json::array()}},
         pid + "invalid type: sequence, expected u32"},
        {"check_pid", {{"requestPid", json::object()}}, pid + "invalid type: map, expected u32"},
        {"set_autostart_enabled",
         {{"enabled", nullptr}},
         "invalid args `enabled` for command `set_autostart_enabled`: invalid type: null, expected "
         "a boolean"},
        {"start_orvex_instance",
         {{"path", "/x"}, {"args", {1, 2}}},
         start_args + "invalid type: integer `1`, expected a string"},
        {"start_orvex_instance",
         {{"path", "/x"}, {"args", {"-userToken"}}},
         start_args + "invalid length 1, expected an array of length 2"},
        {"start_orvex_instance",
         {{"path", "/x"}, {"args", {"a", "b", "c"}}},
         start_args + "invalid length 3, expected fewer elements in array"},
        // Elements past the second are not read: their type does not matter, their number does.
        {"start_orvex_instance",
         {{"path", "/x"}, {"args", {"a", "b", 3}}},
         start_args + "invalid length 3, expected fewer elements in array"},
        {"start_orvex_instance",
         {{"path", "/x"}, {"args", "a"}},
         start_args + "invalid type: string \"a\", expected an array of length 2"},
        {"start_orvex_instance",
         {{"args", {"a"}}},
         "invalid args `path` for command `start_orvex_instance`: command start_orvex_instance "
         "missing required key path"},
        {"unzip_directory",
         {{"source", 1}, {"target", "/t"}, {"replace", "no"}},
         "invalid args `source` for command `unzip_directory`: invalid type: integer `1`, expected "
         "a string"},
        {"unzip_directory",
         {{"source", "/s"}, {"target", "/t"}, {"replace", true}, {"window", 5}, {"x", 1}},
         ""},
        {"zip_directory",
         {{"filePath", "/f"},
          {"scenarioFileName", "s.json"},
          {"target", "/t"},
          {"withSaveData", false}},
         "invalid args `scenarioName` for command `zip_directory`: command zip_directory missing "
         "required key scenarioName"},
    };
    // The args dump is streamed with a failure so the offending input is visible. In the table,
    // keys a row does not declare (window, x) are ignored, and for "args" only the length is
    // judged past the second element. For zip_directory the missing scenarioName is reported even
    // though four other keys are present.
    for (const auto& c : cases) {
        EXPECT_EQ(read_error(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
    }
}

// Lookup is by exact string: a trailing space, a different capital, an unknown name and the empty
// name all miss. count() of 1 shows each call is answered exactly once with the not-found error.
TEST(CommandDispatch, NamesMatchExactly) {
    test_support::FakeApp app;
    for (std::string name : {"get_startup_value ", "Get_startup_value", "nope", ""}) {
        auto r = dispatch(main::command_table(), app, name, json::object());
        ASSERT_EQ(r->count(), 1);
        EXPECT_EQ(r->error, "command " + name + " not found");
    }
}

TEST(CommandDispatch, StartupFlagAndTrayRows) {
    test_support::FakeApp app;
    // The startup flag starts false on a fresh FakeApp. Setting it answers null, and the next read
    // is true, so the flag persists across calls on the same app.
    auto before = dispatch(main::command_table(), app, "get_startup_value", json::object());
    EXPECT_EQ(before->value, json(false));
    EXPECT_EQ(dispatch(main::command_table(), app, "set_startup_value", json::object())->value,
              json(nullptr));
    EXPECT_EQ(dispatch(main::command_table(), app, "get_startup_value", json::object())->value,
              json(true));

    // Each tray call appends one menu to app.menus. Quick start true gives a start item, a
    // separator and quit. False gives quit alone. The termination row gives a terminate item, a
    // separator and quit, which makes three menus in order.
    dispatch(main::command_table(), app, "setup_tray_with_quick_start", {{"quick", true}});
    dispatch(main::command_table(), app, "setup_tray_with_quick_start", {{"quick", false}});
    dispatch(main::command_table(), app, "setup_tray_with_termination", json::object());
    ASSERT_EQ(app.menus.size(), 3u);
    // Separators are rendered as "-" and other items as "id:title", so one vector comparison
    // checks ids, titles and layout together.
    auto titles = [](const std::vector<shell::MenuItem>& m) {
        std::vector<std::string> out;
        for (auto& i : m) out.push_back(i.is_separator() ? "-" : i.id + ":" + i.title);
        return out;
    };
    EXPECT_EQ(titles(app.menus[0]),
              (std::vector<std::string>{"start-default:Orvex starten", "-", "quit:Beenden"}));
    EXPECT_EQ(titles(app.menus[1]), (std::vector<std::string>{"quit:Beenden"}));
    EXPECT_EQ(titles(app.menus[2]),
              (std::vector<std::string>{"terminate-app:Orvex beenden", "-", "quit:Beenden"}));
}

// Async rows read their arguments inside their task, after the dispatcher has returned.
TEST(CommandDispatch, AsyncRowsSettleFromTheirTask) {
    // Atomic because the body runs inside its task rather than in the test's own call.
    std::atomic<int> body_runs{0};
    std::vector<main::CommandRow> table;
    table.push_back(main::async<main::Command<"echo_async", main::Text<"message">>>(
        [&](main::Caller, main::Text<"message"> message) -> boost::asio::awaitable<Answer> {
            ++body_runs;
            if (*message == "fail") co_return Answer(orvex::unexpected(std::string("body failed")));
            co_return Answer(*message);
        }));
    test_support::FakeApp app;
    auto ok = dispatch(table, app, "echo_async", {{"message", "hi"}});
    // The missing-argument call is rejected while reading arguments inside the task. The body
    // never runs for it, which is why body_runs ends at 2, for "hi" and "fail" only.
    auto missing = dispatch(table, app, "echo_async", json::object());
    auto failed = dispatch(table, app, "echo_async", {{"message", "fail"}});
    // wait() must succeed for all three before any field is read, since each answer arrives from
    // its task after dispatch returns.
    ASSERT_TRUE(ok->wait() && missing->wait() && failed->wait());
    EXPECT_EQ(ok->value, json("hi"));
    EXPECT_EQ(missing->error,
              "invalid args `message` for command `echo_async`: command echo_async missing "
              "required key message");
    EXPECT_EQ(failed->error, "body failed");
    EXPECT_EQ(body_runs.load(), 2);
}

// A body that throws answers the call with its error and logs it, async as sync (the sync throw
// reaches the bridge, which answers and logs the same way); a throw of something that is no
// std::exception is answered too.
TEST(CommandDispatch, AsyncBodyThatThrowsAnswersAndLogs) {
    // The body throws a std::runtime_error for any non-empty message except "a number", where it
    // throws the int 42, which is not a std::exception.
    std::vector<main::CommandRow> table;
    table.push_back(main::async<main::Command<"throw_async", main::Text<"message">>>(
        [](main::Caller, main::Text<"message"> message) -> boost::asio::awaitable<Answer> {
            if (*message == "a number") throw 42;
            if (!message->empty()) throw std::runtime_error("body threw: " + *message);
            co_return Answer(nullptr);
        }));
    // config_home is called before the FakeApp and before any LogCursor is made, as in the cipher
    // test.
    command_test::config_home();
    test_support::FakeApp app;
    struct Case {
        const char* message;
        std::string failure;
    } cases[] = {
        {"disk full", "body threw: disk full"},
        {"a number", "an exception of unknown type"},
    };
    for (const auto& c : cases) {
        // A fresh cursor per case, so each check looks only at what that case logged.
        command_test::LogCursor log;
        auto thrown = dispatch(table, app, "throw_async", {{"message", c.message}});
        ASSERT_TRUE(thrown->wait()) << c.message;
        // The page sees {"error": "internal error: <failure>"}. A non-std::exception throw becomes
        // "an exception of unknown type".
        EXPECT_EQ(thrown->answer(), json({{"error", "internal error: " + c.failure}}));
        auto logged = log.messages();
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                                [&](const command_test::LogMessage& m) {
                                    // The same failure text must also appear in an ERROR line
                                    // prefixed "invoke handler failed: ".
                                    return m.level == "ERROR" &&
                                           m.text == "invoke handler failed: " + c.failure;
                                }))
            << log.raw();
    }
}

// A body is handed each argument by its key, whatever order it takes them in; managed state comes
// after the declared arguments.
TEST(CommandDispatch, BodiesTakeTheirArgumentsByKey) {
    using Row = main::Command<"by_key", main::Text<"user">, main::Text<"name">, main::U32<"n">>;
    // The row declares user, name and n in that order, while the body takes n, state, name and
    // user.
    std::vector<main::CommandRow> table;
    table.push_back(
        main::sync<Row>([](const main::Caller&, main::U32<"n"> n, main::State<std::string> suffix,
                           const main::Text<"name">& name, main::Text<"user"> user) {
            return "name=" + *name + " user=" + *user + " n=" + std::to_string(*n) + *suffix;
        }));
    // args keeps the declared order of the keys, not the body's order, and the State parameter
    // adds a fourth entry after them.
    ASSERT_EQ(table[0].args.size(), 4u);
    EXPECT_EQ(table[0].args[0].key, "user");
    EXPECT_EQ(table[0].args[1].key, "name");
    EXPECT_EQ(table[0].args[2].key, "n");
    EXPECT_EQ(table[0].args[3].kind, main::ArgKind::State);
    test_support::FakeApp app;
    // Managing a std::string lets State<std::string> resolve to "!". Tracing the call gives
    // "name=Ada user=u1 n=7" plus "!".
    app.registry.manage(std::make_shared<std::string>("!"));
    auto answer = dispatch(table, app, "by_key", {{"user", "u1"}, {"name", "Ada"}, {"n", 7}});
    EXPECT_EQ(answer->value, json("name=Ada user=u1 n=7!"));
}

// A sync row whose arguments do not fit rejects the call before its body runs.
TEST(CommandDispatch, SyncRowsRejectArgumentsThatDoNotFit) {
    test_support::FakeApp app;
    // No wait() is needed: a sync row's rejection is already in the responder when dispatch
    // returns.
    auto answer = dispatch(main::command_table(), app, "check_pid", json::object());
    EXPECT_EQ(answer->answer(),
              json({{"error",
                     "invalid args `requestPid` for command `check_pid`: command check_pid missing "
                     "required key requestPid"}}));
}

// The helper bridge's two rows reject the call when nothing takes the message any more, and
// answer null while the other end is there.
TEST(CommandDispatch, BridgeRowsRejectWhenTheirChannelHasNoReceiver) {
    // Each case builds fresh channels and a fresh app, so a dropped receiver from one case cannot
    // affect the next.
    struct Case {
        const char* cmd;
        bool receiver_gone;
        json answer;  // as the page sees it
    } cases[] = {
        {"channel_to_backend", false, nullptr},
        {"start_async_thread", false, nullptr},
        {"channel_to_backend", true, {{"error", "sending on a disconnected channel"}}},
        {"start_async_thread", true, {{"error", "channel closed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + (c.receiver_gone ? ", receiver gone" : ""));
        // Only the sending halves are managed as state. The receiving halves stay in channels
        // unless the case drops them.
        auto channels = orvex::web_helper_com::make_bridge_channels();
        test_support::FakeApp app;
        app.registry.manage(std::make_shared<orvex::web_helper_com::AsyncProcInputTx>(
            std::move(channels.process_input_tx)));
        app.registry.manage(std::make_shared<orvex::web_helper_com::AsyncStartUpTx>(
            std::move(channels.startup_tx)));
        // Moving the receivers into locals inside this block destroys them at its end, so the
        // rows' later sends find no receiver.
        if (c.receiver_gone) {
            auto input = std::move(channels.process_input_rx);
            auto startup = std::move(channels.startup_rx);
        }
        auto answer = dispatch(main::command_table(), app, c.cmd, {{"message", "[UPDATE]"}});
        // The two rows report a lost receiver with different texts, "sending on a disconnected
        // channel" and "channel closed". While a receiver exists, both answer null.
        EXPECT_EQ(answer->answer(), c.answer);
    }
}

// The first call closes the splashscreen and shows main. The second finds no splash to close, so
// closed keeps one entry, yet main is shown again and the answer is still null.
TEST(CommandDispatch, CloseSplashscreenShowsMainEvenWithoutSplash) {
    test_support::FakeApp app;
    auto first = dispatch(main::command_table(), app, "close_splashscreen", json::object());
    ASSERT_TRUE(first->wait());
    auto second = dispatch(main::command_table(), app, "close_splashscreen", json::object());
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(app.closed, (std::vector<std::string>{"splashscreen"}));
    EXPECT_EQ(app.shown, (std::vector<std::string>{"main", "main"}));
    EXPECT_EQ(second->value, json(nullptr));
}

TEST(TrayEvents, ClicksAndMenuItems) {
    using shell::TrayEventKind;
    test_support::FakeApp app;
    // Only the left click shows main; the right and double clicks add nothing to app.shown.
    app_features::handle_tray_event(app, {TrayEventKind::LeftClick, ""});
    app_features::handle_tray_event(app, {TrayEventKind::RightClick, ""});
    app_features::handle_tray_event(app, {TrayEventKind::DoubleClick, ""});
    // Menu ids match exactly, so "Start-default" emits nothing and app.events holds just the start
    // and terminate events.
    app_features::handle_tray_event(app, {TrayEventKind::MenuItemClick, "start-default"});
    app_features::handle_tray_event(app, {TrayEventKind::MenuItemClick, "terminate-app"});
    app_features::handle_tray_event(app, {TrayEventKind::MenuItemClick, "Start-default"});
    EXPECT_EQ(app.shown, (std::vector<std::string>{"main"}));
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[0].event, "start-default");
    // An empty window label means the event is emitted to every window, with a null payload.
    EXPECT_EQ(app.events[0].window, "") << "to every window";
    EXPECT_EQ(app.events[0].payload, json(nullptr));
    EXPECT_EQ(app.events[1].event, "terminate-app");
    // The fake app reports a process exit by throwing a std::runtime_error with the text "exit 0".
    // Catching it lets the test confirm quit asks for exit code 0 without ending the test run.
    try {
        app_features::handle_tray_event(app, {TrayEventKind::MenuItemClick, "quit"});
        ADD_FAILURE() << "quit must end the process";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "exit 0");
    }

    // With no windows left, a left click finds no main window and app.shown keeps its single
    // entry.
    app.windows.clear();
    app_features::handle_tray_event(app, {TrayEventKind::LeftClick, ""});
    EXPECT_EQ(app.shown.size(), 1u) << "no main window: nothing shown";
}
