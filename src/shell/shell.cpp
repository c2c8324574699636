// The shell's start and its application handle: how other threads reach the windows and the tray,
// and the ways out of the process. The rooms by concern are listed in shell_impl.hpp.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/dirs.hpp"
#include "shell/shell_impl.hpp"

namespace orvex::shell {
namespace impl {

Shell* g_shell = nullptr;

Shell::Shell(const CompiledSettings& settings, Handlers handlers,
             std::shared_ptr<StateRegistry> state, std::vector<std::string> args, bool automation)
    : settings_(settings),
      handlers_(std::move(handlers)),
      state_(std::move(state)),
      args_(std::move(args)),
      automation_(automation),
      assets_(settings_.assets) {}

std::optional<std::string> Shell::emit(std::string_view event, const json& payload) {
    try {
        (void)payload.dump();
    } catch (const json::exception& e) {
        return std::string("the payload cannot be serialised: ") + e.what();
    }
    if (window_count_.load() == 0) return std::string("there is no window to emit to");
    // On the main thread at once, as emit_to does: events keep the order they were emitted in.
    auto send = [this, ev = std::string(event), payload] {
        for (auto& w : windows_) deliver(*w, ev, payload);
    };
    if (on_main_thread()) {
        send();
    } else {
        post(std::move(send));
    }
    return std::nullopt;
}

bool Shell::emit_to(std::string_view window, std::string_view event, const json& payload) {
    if (!on_main_thread()) {
        // Keeps the order of events posted from this thread; the answer needs the main thread.
        bool exists = window_exists(window);
        post([this, label = std::string(window), ev = std::string(event), payload] {
            if (auto* w = find(label)) deliver(*w, ev, payload);
        });
        return exists;
    }
    auto* w = find(window);
    if (!w) return false;
    deliver(*w, std::string(event), payload);
    return true;
}

bool Shell::window_exists(std::string_view window) {
    return on_main([&] { return find(window) != nullptr; });
}

bool Shell::show_window(std::string_view window) {
    return on_main([&] {
        auto* w = find(window);
        if (!w) return false;
        load_deferred(w);  // shown before the visible page had loaded
        gtk_widget_show(w->gtk);
        gtk_window_deiconify(GTK_WINDOW(w->gtk));
        gtk_window_present(GTK_WINDOW(w->gtk));
        return true;
    });
}

bool Shell::close_window(std::string_view window) {
    return on_main([&] {
        auto* w = find(window);
        if (!w) return false;
        gtk_widget_destroy(w->gtk);  // the destroy handler forgets it and may end the process
        return true;
    });
}

void Shell::set_tray_menu(std::vector<MenuItem> items) {
    on_main([&] { tray_->set_menu(items); });
}

void Shell::exit(int code) {
    if (on_main_thread()) finish(code);
    post([this, code] { finish(code); });
    // The main thread may itself be waiting for this thread; do not wait for it forever.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    finish_here(code);
}

std::optional<std::filesystem::path> Shell::resource_dir() {
    auto exe = platform::executable_path();
    if (!exe) return std::nullopt;
    return exe->parent_path();
}

void Shell::finish(int code) {
    if (finishing_) finish_here(code);  // a second way out while the first one lingers
    finishing_ = true;
    if (tray_) tray_->hide();
    // Let the display server see the icon go before the process does.
    gdk_display_flush(gdk_display_get_default());
    shut_down_web_processes();
    finish_here(code);
}

// The pages' local storage is written by WebKit's network process in batches, half a second
// after a change. Close the pages, then stay one batch longer, so that a write made just before
// the end is on disk before the process goes (and a launcher started right after reads it).
void Shell::shut_down_web_processes() {
    while (!windows_.empty()) gtk_widget_destroy(windows_.back()->gtk);
    if (context_) {
        g_object_unref(context_);
        context_ = nullptr;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Shell::finish_here(int code) {
    std::fflush(nullptr);
    // No static destructors: worker threads of the runtime may still run.
    ::_exit(code);
}

std::string Shell::start() {
    web_settings_ = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings_, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings_, FALSE);
    context_ = create_context();
    Tray::Handler on_tray;
    if (handlers_.tray) on_tray = [this](const TrayEvent& e) { handlers_.tray(*this, e); };
    tray_ = std::make_unique<Tray>(settings_, std::move(on_tray));
    for (const auto& ws : settings_.windows) {
        if (auto err = create_window(ws); !err.empty()) return err;
    }
    bool any_visible = false;
    for (auto& w : windows_) any_visible = any_visible || gtk_widget_get_visible(w->gtk);
    if (!any_visible) load_deferred();  // no visible page to wait for
    if (handlers_.setup) handlers_.setup(*this);
    gtk_main();
    return "the event loop ended";
}

}  // namespace impl

std::string run(const CompiledSettings& settings, Handlers handlers,
                std::shared_ptr<StateRegistry> state, int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    bool automation = false;
#ifdef ORVEX_TEST_BUILD
    automation = detail::consume_automation(args);
#endif
    // The web process paints the pages with the CPU. With GPU painting each of its painting
    // threads keeps a GL context and a texture cache of its own: measured at idle, about 57 MiB
    // for the two pages where a software GL draws (no GPU, or a virtual display), against no
    // visible difference for two small local pages. A user's own choice stands.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
    if (settings.windows.empty()) return "no window to open";
    if (!state) state = std::make_shared<StateRegistry>();
    static impl::Shell* shell = nullptr;
    if (shell) return "the shell runs already";
    shell = new impl::Shell(settings, std::move(handlers), std::move(state), std::move(args),
                            automation);
    impl::g_shell = shell;
    return shell->start();
}

}  // namespace orvex::shell
