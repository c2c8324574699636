// The shell's operations beside the window ones: the bridge's readiness, files and folders inside
// the configured scope, paths, the open dialog, notifications, the process, the application and
// its command line.
#include <thread>

#include "platform/dirs.hpp"
#include "shell/dialogs.hpp"
#include "shell/operation_rows.hpp"
#include "shell/window.hpp"

namespace orvex::shell::impl {
namespace {

using nlohmann::json;

using ReadFn = Answer (*)(const std::string& path, bool recursive);

// The fs.* reads: a path inside the configured scope, read off the main thread (a large folder
// must not hold the windows).
void read_in_scope(const OpCall& c, ReadFn read) {
    auto path_it = c.msg.find("path");
    if (path_it == c.msg.end() || !path_it->is_string() || path_it->get<std::string>().empty())
        return c.reject(std::string(c.op) + " needs a path");
    std::string path = path_it->get<std::string>();
    if (!detail::scope_allows(c.settings.scopes.fs_scope, path))
        return c.reject("path not allowed on the configured scope: " + path);
    bool recursive = c.msg.value("recursive", false);
    std::thread([read, path, recursive, responder = c.responder] {
        responder->settle(read(path, recursive));
    }).detach();
}

const Operation rows[] = {
    // The page's listeners are registered: the events queued for it go out.
    {"bridge.ready",
     [](const OpCall& c) {
         c.window.bridge_ready();
         c.resolve();
     }},
    {"fs.exists",
     [](const OpCall& c) {
         read_in_scope(c, [](const std::string& path, bool) { return detail::fs_exists(path); });
     }},
    {"fs.readTextFile",
     [](const OpCall& c) {
         read_in_scope(c, [](const std::string& path, bool) { return detail::fs_read_text(path); });
     }},
    // The bytes as Base64 text; bridge.js turns them back into bytes.
    {"fs.readBinaryFile",
     [](const OpCall& c) {
         read_in_scope(
             c, [](const std::string& path, bool) { return detail::fs_read_binary_base64(path); });
     }},
    {"fs.readDir", [](const OpCall& c) { read_in_scope(c, detail::fs_read_dir); }},
    {"path.join",
     [](const OpCall& c) {
         auto parts = c.msg.find("parts");
         std::vector<std::string> list;
         if (parts != c.msg.end() && parts->is_array()) {
             for (const auto& p : *parts) {
                 if (!p.is_string()) return c.reject("path.join takes texts only");
                 list.push_back(p.get<std::string>());
             }
         }
         c.resolve(detail::path_join(list));
     }},
    {"path.localDataDir",
     [](const OpCall& c) {
         auto dir = platform::local_data_dir();
         c.answer(dir ? Answer(dir->string()) : Answer(unexpected("no local data folder")));
     }},
    {"path.tempDir",
     [](const OpCall& c) {
         auto dir = platform::user_temp_dir();
         c.answer(dir ? Answer(dir->string())
                      : Answer(unexpected("no temporary folder of this user")));
     }},
    {"path.extname",
     [](const OpCall& c) {
         auto ext = detail::path_extname(text_arg(c.msg, "path"));
         c.answer(ext ? Answer(*ext) : Answer(unexpected("the path has no extension")));
     }},
    {"dialog.open",
     [](const OpCall& c) {
         auto options = c.msg.find("options");
         open_dialog(c.window.gtk_window(),
                     options != c.msg.end() && options->is_object() ? *options : json::object(),
                     c.settings.product_name, c.responder);
     }},
    {"notification.isPermissionGranted", [](const OpCall& c) { c.resolve(true); }},
    {"notification.requestPermission", [](const OpCall& c) { c.resolve("granted"); }},
    {"notification.send",
     [](const OpCall& c) {
         send_notification(c.settings.product_name, text_arg(c.msg, "title"),
                           text_arg(c.msg, "body"));
         c.resolve();
     }},
    // Never answered: the process ends.
    {"process.exit",
     [](const OpCall& c) {
         auto code = c.msg.find("code");
         c.app.exit(code != c.msg.end() && code->is_number_integer() ? code->get<int>() : 0);
     }},
    {"app.getVersion", [](const OpCall& c) { c.resolve(c.settings.version); }},
    {"app.getName", [](const OpCall& c) { c.resolve(c.settings.product_name); }},
    {"cli.getMatches",
     [](const OpCall& c) { c.resolve(detail::cli_matches(c.settings.cli_switches, c.args)); }},
};

}  // namespace

std::span<const Operation> shell_operations() {
    return rows;
}

}  // namespace orvex::shell::impl
