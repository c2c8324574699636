// A program around the shell for its GUI tests: the launcher's compiled settings (windows, tray
// icon, version, switch), the tests' own pages (or the real interface with --real-ui), and a few
// test commands in place of the command table. Tray events come back to the pages as "tray-event".
//
//   echo {..}                 -> the argument object
//   fail {text}               -> rejected with text
//   emit_all {event,payload}  -> emitted to every window; answers why it could not be, or null
//   emit_bytes {event,hex}    -> the bytes as a text payload to every window; answers as emit_all
//   emit_to {window,event,payload} -> emitted to one window; answers whether it exists
//   emit_burst {event,count}  -> `count` events 0..count-1 from another thread, then answers there
//   show {window} / close {window} / exists {window}: window operations from another thread
//   set_menu {items:[{id,title}|{}]} -> replaces the tray menu
#include <cstdio>
#include <iostream>
#include <mutex>
#include <span>
#include <thread>

#include "main/compiled_settings.hpp"
#include "shell/shell.hpp"

namespace orvex::test_pages {
std::span<const shell::AssetEntry> asset_table();
}

namespace {
using nlohmann::json;
using orvex::shell::AppHandle;
using orvex::shell::InvokeCall;

std::mutex out_mutex;
void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

json plain_args(const json& msg) {
    json out = msg;
    for (const char* k : {"cmd", "callback", "error"}) out.erase(k);
    return out;
}

// The page names its own events (the product's list does not hold them). Their text lives in the
// call's arguments for as long as the call is handled.
orvex::events::Event event_of(const json& args) {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) return orvex::events::Event::unlisted("");
    return orvex::events::Event::unlisted(it->get_ref<const std::string&>());
}

void invoke(AppHandle& app, InvokeCall call) {
    const json& a = call.args;
    auto& r = *call.responder;
    if (call.cmd == "echo") {
        r.resolve(plain_args(a));
    } else if (call.cmd == "fail") {
        r.reject(a.value("text", std::string("failed")));
    } else if (call.cmd == "emit_all") {
        auto emitted = app.emit(event_of(a), a.value("payload", json()));
        r.resolve(emitted ? json(nullptr) : json(emitted.error()));
    } else if (call.cmd == "emit_bytes") {
        // A payload text of raw bytes (hex), which need not be UTF-8.
        std::string bytes, hex = a.value("hex", std::string());
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        auto emitted = app.emit(event_of(a), json(bytes));
        r.resolve(emitted ? json(nullptr) : json(emitted.error()));
    } else if (call.cmd == "emit_to") {
        r.resolve(
            app.emit_to(a.value("window", std::string()), event_of(a), a.value("payload", json()))
                .has_value());
    } else if (call.cmd == "emit_burst") {
        std::thread([&app, event = a.value("event", std::string()), count = a.value("count", 0),
                     responder = call.responder] {
            for (int i = 0; i < count; ++i) app.emit(orvex::events::Event::unlisted(event), i);
            responder->resolve(count);
        }).detach();
    } else if (call.cmd == "show" || call.cmd == "close" || call.cmd == "exists") {
        std::thread([&app, cmd = call.cmd, window = a.value("window", std::string()),
                     responder = call.responder] {
            bool ok = cmd == "show"    ? app.show_window(window).has_value()
                      : cmd == "close" ? app.close_window(window).has_value()
                                       : app.window_exists(window);
            responder->resolve(ok);
        }).detach();
    } else if (call.cmd == "set_menu") {
        std::vector<orvex::shell::MenuItem> items;
        for (const auto& i : a.value("items", json::array())) {
            items.push_back({i.value("id", std::string()), i.value("title", std::string())});
        }
        app.set_tray_menu(std::move(items));
        r.resolve(nullptr);
    } else if (call.cmd == "get_startup_value") {
        r.resolve(false);  // what the real interface asks first
    } else if (call.cmd == "logger_log" || call.cmd == "logger_warn" ||
               call.cmd == "logger_error") {
        say("page: " + a.value("message", std::string()));
        r.resolve(nullptr);
    } else if (call.cmd == "close_splashscreen") {
        // Left unanswered: the splash window stays for the screenshot.
        static std::vector<std::shared_ptr<orvex::shell::Responder>> held;
        held.push_back(call.responder);
    } else {
        r.reject("command " + call.cmd + " not found");
    }
}

const char* kind_name(orvex::shell::TrayEventKind k) {
    switch (k) {
        case orvex::shell::TrayEventKind::LeftClick:
            return "left";
        case orvex::shell::TrayEventKind::RightClick:
            return "right";
        case orvex::shell::TrayEventKind::DoubleClick:
            return "double";
        case orvex::shell::TrayEventKind::MenuItemClick:
            return "menu";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    auto compiled = orvex::main::compiled_settings();
    if (!compiled) {
        std::cerr << compiled.error() << std::endl;
        return 101;
    }
    orvex::shell::CompiledSettings settings = **compiled;
    settings.window_class.clear();  // named by its own file, apart from the launcher
    bool real_ui = false;
    for (int i = 1; i < argc; ++i) real_ui = real_ui || std::string(argv[i]) == "--real-ui";
    if (!real_ui) settings.assets = orvex::test_pages::asset_table();

    orvex::shell::Handlers handlers;
    handlers.invoke = invoke;
    handlers.tray = [](AppHandle& app, const orvex::shell::TrayEvent& e) {
        say(std::string("tray ") + kind_name(e.kind) + " " + e.menu_id);
        app.emit(orvex::events::Event::unlisted("tray-event"),
                 json{{"kind", kind_name(e.kind)}, {"id", e.menu_id}});
    };
    handlers.setup = [](AppHandle& app) {
        // Before either page exists: the shell keeps these until the pages are ready.
        for (const char* label : {"main", "splashscreen"})
            app.emit_to(label, orvex::events::Event::unlisted("setup-event"), label);
        say("setup: main " + std::to_string(app.window_exists("main")) + ", splashscreen " +
            std::to_string(app.window_exists("splashscreen")));
    };
    auto ran = orvex::shell::run(settings, std::move(handlers), nullptr, argc, argv);
    std::cerr << "shell failed: " << (ran ? std::string("the shell ended") : ran.error())
              << std::endl;
    return 101;
}
