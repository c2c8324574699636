// The commands: argument lists in reading order (keys, kinds) and their bodies, which read each
// argument by its key. The interface's list (ui/src/bridge/commands.js) must match: the
// interface_contract test compares.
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

ArgSpec text(const char* key) {
    return {key, ArgKind::Text};
}
ArgSpec boolean(const char* key) {
    return {key, ArgKind::Boolean};
}
ArgSpec u32(const char* key) {
    return {key, ArgKind::U32};
}
ArgSpec pair(const char* key) {
    return {key, ArgKind::TextPair};
}
// The managed state of the helper bridge, looked up by its type.
ArgSpec state(std::type_index type) {
    return {"state", ArgKind::State, type};
}

CommandRow sync(std::string name, std::vector<ArgSpec> args, SyncBody body) {
    return {std::move(name), std::move(args), false, std::move(body), nullptr};
}
CommandRow async(std::string name, std::vector<ArgSpec> args, AsyncBody body) {
    return {std::move(name), std::move(args), true, nullptr, std::move(body)};
}

std::vector<CommandRow> build_table() {
    std::vector<CommandRow> t;
    t.push_back(sync(
        "start_orvex_instance", {text("path"), pair("args")}, [](const Caller&, const Args& a) {
            return Answer(os_operations::start_orvex_instance(a.text("path"), a.pair("args")));
        }));
    t.push_back(sync("check_pid", {u32("requestPid")}, [](const Caller&, const Args& a) {
        return Answer(os_operations::check_pid(a.u32("requestPid")));
    }));
    t.push_back(sync("terminate_pid", {u32("requestPid")}, [](const Caller&, const Args& a) {
        os_operations::terminate_pid(a.u32("requestPid"));
        return Answer(nullptr);
    }));
    t.push_back(sync("delete_path_recursive", {text("path")}, [](const Caller&, const Args& a) {
        os_operations::delete_path_recursive(a.text("path"));
        return Answer(nullptr);
    }));
    t.push_back(
        sync("open_directory_in_explorer", {text("path")}, [](const Caller&, const Args& a) {
            os_operations::open_directory_in_explorer(a.text("path"));
            return Answer(nullptr);
        }));
    t.push_back(sync("open_log_path_in_explorer", {}, [](const Caller&, const Args&) {
        logging::open_log_path_in_explorer();
        return Answer(nullptr);
    }));
    t.push_back(sync("logger_log", {text("message")}, [](const Caller&, const Args& a) {
        logging::logger_log(a.text("message"));
        return Answer(nullptr);
    }));
    t.push_back(sync("logger_warn", {text("message")}, [](const Caller&, const Args& a) {
        logging::logger_warn(a.text("message"));
        return Answer(nullptr);
    }));
    t.push_back(sync("logger_error", {text("message")}, [](const Caller&, const Args& a) {
        logging::logger_error(a.text("message"));
        return Answer(nullptr);
    }));
    t.push_back(sync("send_log_files_via_email", {text("message"), text("user"), text("name")},
                     [](const Caller&, const Args& a) {
                         app_features::send_log_files_via_email(a.text("message"), a.text("user"),
                                                                a.text("name"));
                         return Answer(nullptr);
                     }));
    t.push_back(sync("encrypt_string", {text("value")}, [](const Caller&, const Args& a) {
        return Answer(utils::encrypt_string(a.text("value")));
    }));
    t.push_back(sync("decrypt_string", {text("value")}, [](const Caller&, const Args& a) {
        auto plain = utils::decrypt_string(a.text("value"));
        return plain ? Answer(std::move(*plain))
                     : Answer(orvex::unexpected(std::move(plain.error())));
    }));
    t.push_back(
        sync("set_autostart_enabled", {boolean("enabled")}, [](const Caller&, const Args& a) {
            app_features::set_autostart_enabled(a.boolean("enabled"));
            return Answer(nullptr);
        }));
    t.push_back(sync("get_startup_value", {}, [](const Caller&, const Args&) {
        bool value = get_startup_value();
        logging::info(logging::target::app,
                      std::string("requested startup value: ") + (value ? "true" : "false"));
        return Answer(value);
    }));
    t.push_back(sync("set_startup_value", {}, [](const Caller&, const Args&) {
        set_startup_value();
        return Answer(nullptr);
    }));
    t.push_back(
        sync("setup_tray_with_quick_start", {boolean("quick")}, [](const Caller& c, const Args& a) {
            app_features::setup_tray_with_quick_start(*c.app, a.boolean("quick"));
            return Answer(nullptr);
        }));
    t.push_back(sync("setup_tray_with_termination", {}, [](const Caller& c, const Args&) {
        app_features::setup_tray_with_termination(*c.app);
        return Answer(nullptr);
    }));
    t.push_back(sync("get_disk_info", {}, [](const Caller& c, const Args&) {
        os_operations::get_disk_info(*c.app, c.window);
        return Answer(nullptr);
    }));
    t.push_back(sync("zip_directory",
                     {text("filePath"), text("scenarioFileName"), text("target"),
                      boolean("withSaveData"), text("scenarioName")},
                     [](const Caller&, const Args& a) {
                         os_operations::zip_directory(
                             a.text("filePath"), a.text("scenarioFileName"), a.text("target"),
                             a.boolean("withSaveData"), a.text("scenarioName"));
                         return Answer(nullptr);
                     }));
    t.push_back(sync("unzip_directory", {text("source"), text("target"), boolean("replace")},
                     [](const Caller& c, const Args& a) {
                         os_operations::unzip_directory(*c.app, c.window, a.text("source"),
                                                        a.text("target"), a.boolean("replace"));
                         return Answer(nullptr);
                     }));
    t.push_back(sync("delete_launcher_updater_dir", {}, [](const Caller&, const Args&) {
        orvex::launcher_updater::delete_launcher_updater_dir();
        return Answer(nullptr);
    }));
    t.push_back(async(
        "channel_to_backend", {text("message"), state(typeid(web_helper_com::AsyncProcInputTx))},
        [](Caller, Args a) -> boost::asio::awaitable<Answer> {
            auto tx = a.state<web_helper_com::AsyncProcInputTx>();
            auto sent = co_await web_helper_com::channel_to_backend(a.text("message"), *tx);
            co_return sent ? Answer(nullptr) : Answer(orvex::unexpected(sent.error()));
        }));
    t.push_back(async(
        "start_async_thread", {text("message"), state(typeid(web_helper_com::AsyncStartUpTx))},
        [](Caller, Args a) -> boost::asio::awaitable<Answer> {
            auto tx = a.state<web_helper_com::AsyncStartUpTx>();
            auto sent = co_await web_helper_com::start_async_thread(a.text("message"), *tx);
            co_return sent ? Answer(nullptr) : Answer(orvex::unexpected(sent.error()));
        }));
    t.push_back(
        async("close_splashscreen", {}, [](Caller c, Args) -> boost::asio::awaitable<Answer> {
            app_features::close_splashscreen(*c.app);
            co_return Answer(nullptr);
        }));
    t.push_back(async("download_launcher_updater",
                      {text("updaterDownloadPath"), text("downloadPath"), text("version")},
                      [](Caller, Args a) -> boost::asio::awaitable<Answer> {
                          co_await orvex::launcher_updater::download_launcher_updater(
                              a.text("updaterDownloadPath"), a.text("downloadPath"),
                              a.text("version"));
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
