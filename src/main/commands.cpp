// The commands: each row declares its arguments once, in reading order (kind and key), and its
// body takes their values as parameters. The interface's list (ui/src/bridge/commands.js) must
// match: the interface_contract test compares.
#include <boost/asio/use_awaitable.hpp>

#include "app_features/app_features.hpp"
#include "app_features/email.hpp"
#include "launcher_updater/launcher_updater.hpp"
#include "logging/logging.hpp"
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
    if (!sent) return orvex::unexpected(sent.error());
    return Answer(nullptr);
}

std::vector<CommandRow> build_table() {
    std::vector<CommandRow> t;
    t.push_back(sync<Text<"path">, Pair<"args">>(
        "start_orvex_instance", [](const Caller&, const std::string& path, const TextPair& args) {
            return os_operations::start_orvex_instance(path, args);
        }));
    t.push_back(sync<U32<"requestPid">>("check_pid", [](const Caller&, std::uint32_t pid) {
        return os_operations::check_pid(pid);
    }));
    t.push_back(sync<U32<"requestPid">>("terminate_pid", [](const Caller&, std::uint32_t pid) {
        os_operations::terminate_pid(pid);
    }));
    t.push_back(
        sync<Text<"path">>("delete_path_recursive", [](const Caller&, const std::string& path) {
            os_operations::delete_path_recursive(path);
        }));
    t.push_back(sync<Text<"path">>("open_directory_in_explorer",
                                   [](const Caller&, const std::string& path) {
                                       os_operations::open_directory_in_explorer(path);
                                   }));
    t.push_back(sync("open_log_path_in_explorer",
                     [](const Caller&) { logging::open_log_path_in_explorer(); }));
    t.push_back(sync<Text<"message">>("logger_log", [](const Caller&, const std::string& message) {
        logging::logger_log(message);
    }));
    t.push_back(sync<Text<"message">>("logger_warn", [](const Caller&, const std::string& message) {
        logging::logger_warn(message);
    }));
    t.push_back(sync<Text<"message">>(
        "logger_error",
        [](const Caller&, const std::string& message) { logging::logger_error(message); }));
    t.push_back(sync<Text<"message">, Text<"user">, Text<"name">>(
        "send_log_files_via_email", [](const Caller&, const std::string& message,
                                       const std::string& user, const std::string& name) {
            app_features::send_log_files_via_email(message, user, name);
        }));
    t.push_back(sync<Text<"value">>("encrypt_string", [](const Caller&, const std::string& value) {
        return utils::encrypt_string(value);
    }));
    t.push_back(sync<Text<"value">>("decrypt_string",
                                    [](const Caller&, const std::string& value) -> Answer {
                                        auto plain = utils::decrypt_string(value);
                                        if (!plain)
                                            return orvex::unexpected(std::move(plain.error()));
                                        return Answer(std::move(*plain));
                                    }));
    t.push_back(sync<Boolean<"enabled">>("set_autostart_enabled", [](const Caller&, bool enabled) {
        app_features::set_autostart_enabled(enabled);
    }));
    t.push_back(sync("get_startup_value", [](const Caller&) {
        bool value = get_startup_value();
        logging::info(logging::target::app,
                      std::string("requested startup value: ") + (value ? "true" : "false"));
        return value;
    }));
    t.push_back(sync("set_startup_value", [](const Caller&) { set_startup_value(); }));
    t.push_back(
        sync<Boolean<"quick">>("setup_tray_with_quick_start", [](const Caller& c, bool quick) {
            app_features::setup_tray_with_quick_start(*c.app, quick);
        }));
    t.push_back(sync("setup_tray_with_termination",
                     [](const Caller& c) { app_features::setup_tray_with_termination(*c.app); }));
    t.push_back(sync("get_disk_info",
                     [](const Caller& c) { os_operations::get_disk_info(*c.app, c.window); }));
    t.push_back(sync<Text<"filePath">, Text<"scenarioFileName">, Text<"target">,
                     Boolean<"withSaveData">, Text<"scenarioName">>(
        "zip_directory",
        [](const Caller&, const std::string& file_path, const std::string& scenario_file_name,
           const std::string& target, bool with_save_data, const std::string& scenario_name) {
            os_operations::zip_directory(file_path, scenario_file_name, target, with_save_data,
                                         scenario_name);
        }));
    t.push_back(sync<Text<"source">, Text<"target">, Boolean<"replace">>(
        "unzip_directory",
        [](const Caller& c, const std::string& source, const std::string& target, bool replace) {
            os_operations::unzip_directory(*c.app, c.window, source, target, replace);
        }));
    t.push_back(sync("delete_launcher_updater_dir",
                     [](const Caller&) { launcher_updater::delete_launcher_updater_dir(); }));
    t.push_back(async<Text<"message">, State<AsyncProcInputTx>>(
        "channel_to_backend",
        [](Caller, std::string message, std::shared_ptr<AsyncProcInputTx> tx) -> awaitable<Answer> {
            co_return sent_answer(co_await web_helper_com::channel_to_backend(message, *tx));
        }));
    t.push_back(async<Text<"message">, State<AsyncStartUpTx>>(
        "start_async_thread",
        [](Caller, std::string message, std::shared_ptr<AsyncStartUpTx> tx) -> awaitable<Answer> {
            co_return sent_answer(co_await web_helper_com::start_async_thread(message, *tx));
        }));
    t.push_back(async("close_splashscreen", [](Caller c) -> awaitable<Answer> {
        app_features::close_splashscreen(*c.app);
        co_return Answer(nullptr);
    }));
    t.push_back(async<Text<"updaterDownloadPath">, Text<"downloadPath">, Text<"version">>(
        "download_launcher_updater",
        [](Caller, std::string updater_download_path, std::string download_path,
           std::string version) -> awaitable<Answer> {
            co_await launcher_updater::download_launcher_updater(updater_download_path,
                                                                 download_path, version);
            co_return Answer(nullptr);
        }));
    return t;
}

}  // namespace

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = build_table();
    return table;
}

}  // namespace orvex::main
