// The commands: each row is a command of the list (main/command_list.hpp, made of
// src/protocol/commands.json, which the interface reads too), and its body takes the arguments by
// key (Text<"path"> path) in any order.
#include <boost/asio/use_awaitable.hpp>

#include "app_features/app_features.hpp"
#include "app_features/email.hpp"
#include "launcher_updater/launcher_updater.hpp"
#include "logging/logging.hpp"
#include "main/command_list.hpp"
#include "main/command_table.hpp"
#include "main/startup_flag.hpp"
#include "os_operations/os_operations.hpp"
#include "utils/cipher.hpp"
#include "web_helper_com/web_helper_com.hpp"

namespace orvex::main {
namespace {

using boost::asio::awaitable;
using web_helper_com::AsyncProcInputTx;
using web_helper_com::AsyncStartUpTx;

// A bridge send's outcome as the page sees it: null, or the reason it was not sent.
Answer sent_answer(const orvex::Status& sent) {
    // A failed Status becomes an error answer carrying its text, so the page sees why the message
    // was not sent; a successful one answers null.
    if (!sent) return orvex::unexpected(sent.error());
    return Answer(nullptr);
}

// Each row takes its name and the arguments the page must send from its commands:: type, and the
// binder checks at compile time that the body takes every declared argument exactly once and
// nothing undeclared, so adding or dropping a key here without changing the list fails to build.
// Parameters are matched by key, not by position, so a body such as zip_directory's could list
// them in any order.
std::vector<CommandRow> build_table() {
    std::vector<CommandRow> t;
    t.push_back(sync<commands::start_orvex_instance>(
        [](const Caller&, const Text<"path">& path, const Pair<"args">& args) {
            // The sync wrapper turns whatever start_orvex_instance returns into the call's Answer.
            return os_operations::start_orvex_instance(*path, *args);
        }));
    t.push_back(sync<commands::check_pid>(
        [](const Caller&, U32<"requestPid"> pid) { return os_operations::check_pid(*pid); }));
    // A body that returns nothing answers the page with null once it has run.
    t.push_back(sync<commands::terminate_pid>(
        [](const Caller&, U32<"requestPid"> pid) { os_operations::terminate_pid(*pid); }));
    t.push_back(sync<commands::delete_path_recursive>([](const Caller&, const Text<"path">& path) {
        os_operations::delete_path_recursive(*path);
    }));
    t.push_back(
        sync<commands::open_directory_in_explorer>([](const Caller&, const Text<"path">& path) {
            os_operations::open_directory_in_explorer(*path);
        }));
    t.push_back(sync<commands::open_log_path_in_explorer>(
        [](const Caller&) { logging::open_log_path_in_explorer(); }));
    t.push_back(sync<commands::logger_log>(
        [](const Caller&, const Text<"message">& message) { logging::logger_log(*message); }));
    t.push_back(sync<commands::logger_warn>(
        [](const Caller&, const Text<"message">& message) { logging::logger_warn(*message); }));
    t.push_back(sync<commands::logger_error>(
        [](const Caller&, const Text<"message">& message) { logging::logger_error(*message); }));
    t.push_back(sync<commands::send_log_files_via_email>(
        [](const Caller&, const Text<"message">& message, const Text<"user">& user,
           const Text<"name">& name) {
            app_features::send_log_files_via_email(*message, *user, *name);
        }));
    t.push_back(sync<commands::encrypt_string>(
        [](const Caller&, const Text<"value">& value) { return utils::encrypt_string(*value); }));
    t.push_back(
        sync<commands::decrypt_string>([](const Caller&, const Text<"value">& value) -> Answer {
            // The explicit Answer return type lets both branches share one type, and a failed
            // decryption is answered as an error with its text instead of a value.
            auto plain = utils::decrypt_string(*value);
            if (!plain) return orvex::unexpected(std::move(plain.error()));
            return Answer(std::move(*plain));
        }));
    t.push_back(
        sync<commands::set_autostart_enabled>([](const Caller&, Boolean<"enabled"> enabled) {
            app_features::set_autostart_enabled(*enabled);
        }));
    t.push_back(sync<commands::get_startup_value>([](const Caller&) {
        // Each request is logged, so the log shows when a page asked whether it was reloaded
        // inside a running launcher.
        bool value = get_startup_value();
        logging::info(logging::target::app,
                      std::string("requested startup value: ") + (value ? "true" : "false"));
        return value;
    }));
    // Takes no argument: the flag only ever goes from false to true.
    t.push_back(sync<commands::set_startup_value>([](const Caller&) { set_startup_value(); }));
    t.push_back(
        sync<commands::setup_tray_with_quick_start>([](const Caller& c, Boolean<"quick"> quick) {
            // Rows that need the application reach it through the Caller, never through a page
            // argument.
            app_features::setup_tray_with_quick_start(*c.app, *quick);
        }));
    t.push_back(sync<commands::setup_tray_with_termination>(
        [](const Caller& c) { app_features::setup_tray_with_termination(*c.app); }));
    // The window name is passed on so that the disk records are emitted only to the calling
    // window.
    t.push_back(sync<commands::get_disk_info>(
        [](const Caller& c) { os_operations::get_disk_info(*c.app, c.window); }));
    t.push_back(sync<commands::zip_directory>(
        [](const Caller&, const Text<"filePath">& file_path,
           const Text<"scenarioFileName">& scenario_file_name, const Text<"target">& target,
           Boolean<"withSaveData"> with_save_data, const Text<"scenarioName">& scenario_name) {
            os_operations::zip_directory(*file_path, *scenario_file_name, *target, *with_save_data,
                                         *scenario_name);
        }));
    t.push_back(sync<commands::unzip_directory>([](const Caller& c, const Text<"source">& source,
                                                   const Text<"target">& target,
                                                   Boolean<"replace"> replace) {
        os_operations::unzip_directory(*c.app, c.window, *source, *target, *replace);
    }));
    t.push_back(sync<commands::delete_launcher_updater_dir>(
        [](const Caller&) { launcher_updater::delete_launcher_updater_dir(); }));
    // The State parameter is not sent by the page: it is read from the state registry after the
    // declared arguments, and is the sender that launcher_main registered with manage. Async
    // bodies take their values by value because these live in the coroutine frame.
    t.push_back(async<commands::channel_to_backend>(
        [](Caller, Text<"message"> message, State<AsyncProcInputTx> tx) -> awaitable<Answer> {
            // Awaits the send on the async runtime, then turns its Status into the answer through
            // sent_answer.
            co_return sent_answer(co_await web_helper_com::channel_to_backend(*message, *tx));
        }));
    t.push_back(async<commands::start_async_thread>(
        [](Caller, Text<"message"> message, State<AsyncStartUpTx> tx) -> awaitable<Answer> {
            co_return sent_answer(co_await web_helper_com::start_async_thread(*message, *tx));
        }));
    t.push_back(async<commands::close_splashscreen>([](Caller c) -> awaitable<Answer> {
        app_features::close_splashscreen(*c.app);
        co_return Answer(nullptr);
    }));
    t.push_back(async<commands::download_launcher_updater>(
        [](Caller, Text<"updaterDownloadPath"> updater_download_path,
           Text<"downloadPath"> download_path, Text<"version"> version) -> awaitable<Answer> {
            // If the download throws, the dispatcher answers the call with the error and logs it;
            // null is answered only after the download finishes.
            co_await launcher_updater::download_launcher_updater(*updater_download_path,
                                                                 *download_path, *version);
            co_return Answer(nullptr);
        }));
    return t;
}

}  // namespace

const std::vector<CommandRow>& command_table() {
    // Built on the first call and kept for the process; the language guarantees a single
    // initialization even if first calls race.
    static const std::vector<CommandRow> table = build_table();
    return table;
}

}  // namespace orvex::main
