// Orvex.exe, the demo product: shows which version it is and whom the launcher started it for,
// then runs until it is ended (or for --run-seconds N). With a display it shows a small window
// that a person can close; --headless (or no display) keeps it to its output. It never prints or
// stores the token.
//   Orvex.exe [-userToken TOKEN] [--run-seconds N] [--headless]
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "jwt.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// Set to 1 by on_signal; the headless wait loop polls it, and run_window checks it so a signal
// that came before the window existed skips gtk_main.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// Resolves the running binary through /proc/self/exe, so the manifest is found beside the
// executable whatever the working directory is; if the link can't be read, the current directory
// is used instead.
fs::path own_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// XDG_DATA_HOME counts only when it is an absolute path; otherwise HOME/.local/share/Orvex is
// used, and when HOME is unset or relative the base becomes /tmp.
fs::path report_folder() {
    const char* d = std::getenv("XDG_DATA_HOME");
    if (d && *d == '/') return fs::path(d) / "Orvex";
    const char* h = std::getenv("HOME");
    return fs::path(h && *h == '/' ? h : "/tmp") / ".local" / "share" / "Orvex";
}

// Formats Unix seconds in the local time zone as day.month.year hours:minutes:seconds; localtime_r
// is the reentrant form and fills the zeroed tm.
std::string local_time(long long seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
    return buf;
}
// Returning G_SOURCE_REMOVE detaches the source after one call, so the timeout or signal source
// ends the loop once.
gboolean quit_loop(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

// The person's view: "Orvex <Version>", whom it runs for, and a button that ends it.
void run_window(const std::string& version, const std::string& who, long long run_seconds) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), ("Orvex " + version).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 160);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 16);
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(title), ("<big><b>Orvex " + version + "</b></big>").c_str());
    GtkWidget* line = gtk_label_new(who.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
    GtkWidget* close = gtk_button_new_with_label("Beenden");
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), line, TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(box), close, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // Closing the window and pressing the button both end in "destroy", which quits gtk_main, so
    // run_window returns either way.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect_swapped(close, "clicked", G_CALLBACK(gtk_widget_destroy), window);
    // From here GLib takes SIGTERM and SIGINT and dispatches them in the main loop, where
    // quit_loop ends gtk_main.
    g_unix_signal_add(SIGTERM, quit_loop, nullptr);
    g_unix_signal_add(SIGINT, quit_loop, nullptr);
    // A negative run_seconds (the default -1) means no timeout; 0 quits on the first pass of the
    // loop.
    if (run_seconds >= 0)
        g_timeout_add_seconds(static_cast<guint>(run_seconds), quit_loop, nullptr);
    gtk_widget_show_all(window);
    if (!g_stop) gtk_main();
}
}  // namespace

int main(int argc, char** argv) {
    // The flag handler goes in before anything else, so a signal during start-up only sets g_stop
    // and the run phase returns at once.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::string token;
    bool token_given = false;
    long long run_seconds = -1;
    bool headless = false;
    // Unknown arguments are skipped, as is a flag whose value is missing; a non-numeric
    // --run-seconds becomes 0 through atoll.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-userToken" && i + 1 < argc) {
            token = argv[++i];
            token_given = true;
        } else if (a == "--headless") {
            headless = true;
        } else if (a == "--run-seconds" && i + 1 < argc) {
            run_seconds = std::atoll(argv[++i]);
        }
    }

    fs::path folder = own_folder();
    std::string version = "unbekannt";
    {
        // A missing or invalid manifest gives a discarded value without throwing, and version
        // keeps its default text.
        std::ifstream in(folder / "orvex_manifest.json", std::ios::binary);
        auto manifest = json::parse(in, nullptr, false);
        if (manifest.is_object() && manifest.contains("Version") && manifest["Version"].is_string())
            version = manifest["Version"].get<std::string>();
    }

    // The report records only whether a token came, never the token itself.
    json report = {{"Version", version},
                   {"Folder", folder.string()},
                   {"Pid", ::getpid()},
                   {"TokenGiven", token_given}};
    std::string who = "ohne -userToken gestartet";
    if (token_given) {
        // Only the middle segment between the first two dots is decoded; the signature is not
        // looked at. A token with fewer than two dots, bad base64url or a non-object payload ends
        // in the unreadable branch.
        auto dot1 = token.find('.');
        auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
        std::optional<std::string> payload;
        if (dot2 != std::string::npos)
            payload = orvex::testbed::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
        auto claims = payload ? json::parse(*payload, nullptr, false) : json();
        if (claims.is_object()) {
            std::string email = claims.value("email", "");
            // A missing or non-numeric exp is taken as 0 and still shown through local_time.
            long long exp = claims.contains("exp") && claims["exp"].is_number()
                                ? claims["exp"].get<long long>()
                                : 0;
            report["Email"] = email;
            report["Exp"] = exp;
            who = "angemeldet als " + email + " (Token gültig bis " + local_time(exp) + ")";
        } else {
            who = "mit unlesbarem -userToken gestartet";
        }
    }

    std::error_code ec;
    fs::path dir = report_folder();
    // Errors in creating the folder, writing or renaming are gathered in ec and otherwise ignored,
    // so the program runs on without a report.
    fs::create_directories(dir, ec);
    {
        // Writing to a .tmp file and renaming it over last-start.json means a reader sees either
        // the old report or the whole new one, never a partial file.
        std::ofstream out(dir / "last-start.json.tmp", std::ios::binary | std::ios::trunc);
        out << report.dump(1) << "\n";
    }
    fs::rename(dir / "last-start.json.tmp", dir / "last-start.json", ec);
    // The line comes after the report, so whoever waits for it finds the report in place.
    std::cout << "Orvex " << version << ": " << who << std::endl;

    // gtk_init_check fails where no display can be opened, which sends the program down the
    // headless path.
    if (!headless && gtk_init_check(&argc, &argv)) {
        run_window(version, who, run_seconds);
    } else {
        // With run_seconds = -1, end already lies in the past, but the run_seconds < 0 test keeps
        // the loop going until a signal; it checks every 100 ms.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(run_seconds);
        while (!g_stop && (run_seconds < 0 || std::chrono::steady_clock::now() < end))
            ::usleep(100'000);
    }
    std::cout << "Orvex " << version << " beendet" << std::endl;
    return 0;
}
