// Orvex.exe, the demo product: shows which version it is and whom the launcher started it for,
// then runs until it is ended (or for --run-seconds N). It never prints or stores the token.
//   Orvex.exe [-userToken TOKEN] [--run-seconds N]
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
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

fs::path own_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

fs::path report_folder() {
    const char* d = std::getenv("XDG_DATA_HOME");
    if (d && *d == '/') return fs::path(d) / "Orvex";
    const char* h = std::getenv("HOME");
    return fs::path(h && *h == '/' ? h : "/tmp") / ".local" / "share" / "Orvex";
}

std::string local_time(long long seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
    return buf;
}
}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::string token;
    bool token_given = false;
    long long run_seconds = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-userToken" && i + 1 < argc) {
            token = argv[++i];
            token_given = true;
        } else if (a == "--run-seconds" && i + 1 < argc) {
            run_seconds = std::atoll(argv[++i]);
        }
    }

    fs::path folder = own_folder();
    std::string version = "unbekannt";
    {
        std::ifstream in(folder / "orvex_manifest.json", std::ios::binary);
        auto manifest = json::parse(in, nullptr, false);
        if (manifest.is_object() && manifest.contains("Version") && manifest["Version"].is_string())
            version = manifest["Version"].get<std::string>();
    }

    json report = {{"Version", version},
                   {"Folder", folder.string()},
                   {"Pid", ::getpid()},
                   {"TokenGiven", token_given}};
    std::string who = "ohne -userToken gestartet";
    if (token_given) {
        auto dot1 = token.find('.');
        auto dot2 = dot1 == std::string::npos ? dot1 : token.find('.', dot1 + 1);
        std::optional<std::string> payload;
        if (dot2 != std::string::npos)
            payload = orvex::testbed::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
        auto claims = payload ? json::parse(*payload, nullptr, false) : json();
        if (claims.is_object()) {
            std::string email = claims.value("email", "");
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
    fs::create_directories(dir, ec);
    {
        std::ofstream out(dir / "last-start.json.tmp", std::ios::binary | std::ios::trunc);
        out << report.dump(1) << "\n";
    }
    fs::rename(dir / "last-start.json.tmp", dir / "last-start.json", ec);
    // The line comes after the report, so whoever waits for it finds the report in place.
    std::cout << "Orvex " << version << ": " << who << std::endl;

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(run_seconds);
    while (!g_stop && (run_seconds < 0 || std::chrono::steady_clock::now() < end))
        ::usleep(100'000);
    std::cout << "Orvex " << version << " beendet" << std::endl;
    return 0;
}
