// The shell's start, its application handle (how other threads reach the windows and the tray),
// and the ways out of the process.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/dirs.hpp"
#include "shell/shell_impl.hpp"

namespace orvex::shell {
namespace impl {

using nlohmann::json;

Shell::Shell(const CompiledSettings& settings, Handlers handlers,
             std::shared_ptr<StateRegistry> state, std::vector<std::string> args, bool automation)
    : settings_(settings),
      setup_(std::move(handlers.setup)),
      on_tray_(std::move(handlers.tray)),
      state_(std::move(state)),
      args_(std::move(args)),
      automation_(automation),
      bridge_(*this, std::move(handlers.invoke)) {}

orvex::Status Shell::emit(events::Event event, const json& payload) {
    try {
        (void)payload.dump();
    } catch (const json::exception& e) {
        return unexpected(std::string("the payload cannot be serialised: ") + e.what());
    }
    if (window_count_.load() == 0) return unexpected(std::string("there is no window to emit to"));
    // On the main thread at once, as emit_to does: events keep the order they were emitted in.
    auto send = [this, ev = std::string(event.text()), payload] {
        for (auto& w : windows_) w->deliver(ev, payload);
    };
    if (main_.is_current()) {
        send();
    } else {
        main_.post(std::move(send));
    }
    return {};
}

orvex::Status Shell::emit_to(std::string_view window, events::Event event, const json& payload) {
    if (!main_.is_current()) {
        // Keeps the order of events posted from this thread; the answer needs the main thread.
        bool exists = window_exists(window);
        main_.post([this, label = std::string(window), ev = std::string(event.text()), payload] {
            if (auto* w = find(label)) w->deliver(ev, payload);
        });
        if (!exists) return no_window(window);
        return {};
    }
    auto* w = find(window);
    if (!w) return no_window(window);
    w->deliver(std::string(event.text()), payload);
    return {};
}

bool Shell::window_exists(std::string_view window) {
    return main_.call([&] { return find(window) != nullptr; });
}

orvex::Status Shell::show_window(std::string_view window) {
    return main_.call([&]() -> orvex::Status {
        auto* w = find(window);
        if (!w) return no_window(window);
        w->show();
        return {};
    });
}

orvex::Status Shell::close_window(std::string_view window) {
    return main_.call([&]() -> orvex::Status {
        auto* w = find(window);
        if (!w) return no_window(window);
        w->destroy();  // the window is forgotten at once, and the last one ends the process
        return {};
    });
}

void Shell::set_tray_menu(std::vector<MenuItem> items) {
    main_.call([&] { tray_->set_menu(items); });
}

void Shell::exit(int code) {
    if (main_.is_current()) finish(code);
    main_.post([this, code] { finish(code); });
    // The main thread may itself be waiting for this thread; do not wait for it forever.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    finish_here(code);
}

std::optional<std::filesystem::path> Shell::resource_dir() {
    auto exe = platform::executable_path();
    if (!exe) return std::nullopt;
    return exe->parent_path();
}

Window* Shell::find(std::string_view label) {
    for (auto& w : windows_) {
        if (w->label() == label) return w.get();
    }
    return nullptr;
}

bool Shell::holds(const Window* w) const {
    for (const auto& other : windows_) {
        if (other.get() == w) return true;
    }
    return false;
}

void Shell::load_deferred() {
    for (auto& w : windows_) w->load_deferred();
}

void Shell::page_loaded(Window& w) {
    // Loaded or failed: the web process is free for the hidden pages.
    if (w.visible()) load_deferred();
    bool all_started = true;
    for (auto& other : windows_) all_started = all_started && !other->load_waiting();
    if (trim_due_ && all_started) {
        trim_due_ = false;
        // Start-up (settings, the pages' first files and calls) leaves freed memory in the heap
        // that the idle launcher never reuses: hand it back once the pages have settled.
        g_timeout_add_seconds(
            2,
            [](gpointer) -> gboolean {
                malloc_trim(0);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
}

void Shell::window_gone(Window& w) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->get() == &w) {
            windows_.erase(it);
            window_count_ = windows_.size();
            break;
        }
    }
    // A hidden window still counts as open: only the last one gone ends the launcher.
    if (windows_.empty() && !finishing_) finish(0);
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
    while (!windows_.empty()) windows_.back()->destroy();
    if (web_) web_->release();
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

orvex::Status Shell::start() {
    web_ = std::make_unique<WebContext>(settings_, automation_, windows_);
    Tray::Handler on_tray;
    if (on_tray_) on_tray = [this](const TrayEvent& e) { on_tray_(*this, e); };
    tray_ = std::make_unique<Tray>(settings_, std::move(on_tray));
    for (const auto& ws : settings_.windows) {
        auto w = Window::create(*this, ws, windows_.empty() ? nullptr : windows_.front()->view());
        if (!w) return unexpected(std::move(w.error()));
        windows_.push_back(std::move(*w));
        window_count_ = windows_.size();
    }
    bool any_visible = false;
    for (auto& w : windows_) any_visible = any_visible || w->visible();
    if (!any_visible) load_deferred();  // no visible page to wait for
    if (setup_) setup_(*this);
    gtk_main();
    return unexpected(std::string("the event loop ended"));
}

}  // namespace impl

orvex::Status run(const CompiledSettings& settings, Handlers handlers,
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
    // Else the class follows the name the program was started by ("Orvex Launcher.exe" from the
    // desktop entry, "orvex-launcher" from the command on PATH). GTK's start-up sets the class
    // part from the name, with a capital first letter: it is set again after it.
    if (!settings.window_class.empty()) g_set_prgname(settings.window_class.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return unexpected(std::string("cannot open the display"));
    if (!settings.window_class.empty()) gdk_set_program_class(settings.window_class.c_str());
    if (settings.windows.empty()) return unexpected(std::string("no window to open"));
    if (!state) state = std::make_shared<StateRegistry>();
    // The process's one shell. Its GTK and WebKit callbacks reach it (and its parts) through their
    // own user data; it is never destroyed, as the process ends through Shell::finish.
    static impl::Shell* the_shell = nullptr;
    if (the_shell) return unexpected(std::string("the shell runs already"));
    the_shell = new impl::Shell(settings, std::move(handlers), std::move(state), std::move(args),
                                automation);
    return the_shell->start();
}

}  // namespace orvex::shell
