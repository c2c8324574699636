// orvex-launcher-updater.exe, the stand-in updater: records the four arguments the launcher gives
// it (launcher folder, download address, version, launcher pid) and exits at once. The launcher
// waits for it, so it never waits for the launcher.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    nlohmann::json record = {{"Args", nlohmann::json::array()}, {"Pid", ::getpid()}};
    for (int i = 1; i < argc; ++i) record["Args"].push_back(argv[i]);
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::vector<fs::path> targets;
    if (!ec) targets.push_back(self.parent_path() / "updater-args.json");
    if (const char* extra = std::getenv("ORVEX_UPDATER_RECORD"); extra && *extra == '/')
        targets.emplace_back(extra);
    for (const auto& target : targets) {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << record.dump(1) << "\n";
    }
    return argc == 5 ? 0 : 2;
}
