// Starts the real web helper against the testbed and times its replies to the requests that stop
// work, each at the moment that used to make it slow:
//   [PAUSE] and [CANCEL] during a throttled download,
//   [PAUSE] and [CANCEL] during an unthrottled 2 GB download while a second writer keeps the
//   disk busy (each stop has the downloaded bytes to make durable),
//   [CANCEL] 0.5 s after a [CONTINUE] of that download (the paused run may still be syncing),
//   [CANCEL] while a patch copies an installation holding a 3 GB file (sparse, copied in full),
//   [CANCEL] while a download unpacks, and while a patch step writes, a stored 256 MiB entry
//   (one piece for the ZIP reader),
//   [CANCEL] while a 1 GiB download is checked ("Prüfe Download"),
//   all but the first ones with the second writer on the disk.
// Each figure is the median and the slowest of ROUNDS rounds (default 5), printed beside the
// interface's wait of 2,000 ms for a reply, as a share of it. The round trip of an [UPDATE] in
// the same run is the reference for what a reply costs at all; writing a whole 256 MiB entry on
// the busy disk is the reference for what a cancel that waits for the entry costs, and hashing
// the whole 1 GiB file (sha256sum) for what a cancel that waits for the check costs.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit.hpp"

namespace fs = std::filesystem;
namespace tk = orvex::testkit;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {
// The interface's wait for a reply; every figure's slowest value is divided by it.
constexpr double kInterfaceWaitMs = 2000;

// The launcher's end of the pipe: one write per request, one read per reply.
class Pipe {
  public:
    // Tries up to 500 times, 20 ms apart (about 10 s), because the helper serves its socket some
    // time after it starts. Each try uses a fresh socket.
    explicit Pipe(const fs::path& socket) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        for (int i = 0; i < 500; ++i) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw std::runtime_error("the helper never served its pipe");
    }
    ~Pipe() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The reply and how long it took, in ms.
    json ask(const std::string& request, double& ms) {
        // The timing covers the send, the wait and the first read, not the parsing.
        std::string line = request + "\n";
        auto start = Clock::now();
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size()))
            throw std::runtime_error("the helper left");
        // Waits up to 60 s. A timeout or poll error (any result but 1) throws.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) throw std::runtime_error("no reply to " + request);
        char buffer[2048];
        // One read of at most 2048 bytes is taken as the whole reply.
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // With allow_exceptions false, bad JSON or an empty read (n <= 0) gives a discarded value
        // rather than throwing.
        return json::parse(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), nullptr,
                           false);
    }
    json ask(const std::string& request) {
        double ignored;
        return ask(request, ignored);
    }
    // Asks [UPDATE] until `done` holds for the process status.
    template <typename F>
    void until(F done) {
        // Up to 3000 polls 10 ms apart plus each round trip, so at least 30 s before it throws. A
        // reply without HelperProcessStatus reaches `done` as an empty object.
        for (int i = 0; i < 3000; ++i) {
            if (done(ask("[UPDATE]").value("HelperProcessStatus", json::object()))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the helper never got there");
    }

  private:
    int fd_ = -1;
};

// Writes and syncs 16 MiB pieces over a 1 GiB file until stopped: the disk stays busy.
class BusyWriter {
  public:
    // thread_ is declared after done_, so done_ already exists when the lambda first reads it.
    // Swapping the two members would race.
    explicit BusyWriter(const fs::path& file)
        : thread_([this, file] {
              int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
              std::string piece(16 << 20, 'x');
              // `at` wraps at 1 GiB: 64 pieces of 16 MiB, then back to offset 0. The fdatasync
              // after each piece keeps real disk writes going rather than filling the page cache.
              // The loop stops on done_ or a failed pwrite.
              for (off_t at = 0; fd >= 0 && !done_.load(); at = (at + piece.size()) % (1 << 30)) {
                  if (::pwrite(fd, piece.data(), piece.size(), at) < 0) break;
                  ::fdatasync(fd);
              }
              if (fd >= 0) ::close(fd);
              ::unlink(file.c_str());
          }) {}
    // Stopping waits for the piece in progress, including its fdatasync.
    ~BusyWriter() {
        done_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Figure {
    std::vector<double> ms;
    void print(const char* what) {
        std::sort(ms.begin(), ms.end());
        // Sorted, so ms.size()/2 is the median: index 2 of 5 rounds, the upper middle for an even
        // count. Every printed Figure gets at least one value because rounds >= 1. The share is
        // slowest/2000, e.g. 150 ms gives 0.0750.
        double median = ms[ms.size() / 2], slowest = ms.back();
        std::printf("%-46s median %8.1f ms  slowest %8.1f ms  = %.4f of the %.0f ms wait\n", what,
                    median, slowest, slowest / kInterfaceWaitMs, kInterfaceWaitMs);
    }
};
}  // namespace

int main(int argc, char** argv) {
    // The first argument sets the rounds, clamped to at least 1; a non-number gives atoi's 0, and
    // so 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    tk::Testbed testbed;
    tk::TempDir root("orvex-reply-bench-");
    fs::create_directories(root.path / "run");
    fs::permissions(root.path / "run", fs::perms::owner_all);
    const fs::path install = root.path / "install";
    // The helper gets XDG folders inside the scratch root, which is why its pipe is expected under
    // root/run.
    tk::Child helper({ORVEX_HELPER_BIN, "--download-server", testbed.download_url()},
                     {{"XDG_RUNTIME_DIR", (root.path / "run").string()},
                      {"XDG_CONFIG_HOME", (root.path / "config").string()}});
    Pipe pipe(root.path / "run/orvex-pipe");
    // The token is placed into every request that needs one.
    const std::string token = tk::login(testbed.product_url(), "tester@orvex.test", "Tester-2026");
    // A second download server with a 2 GB file (sparse: served fast, written in full).
    tk::TempDir big_data("orvex-reply-bench-data-");
    // cp -rs builds a symlink copy of the test data. A sparse 2 GiB zip is then added at the 2.0.0
    // path, and big_testbed serves this copy.
    tk::run_command("cp -rs '" + tk::data_dir().string() + "/.' '" + big_data.path.string() +
                    "' && mkdir -p '" + big_data.path.string() +
                    "/files/orvex/2.0.0' && truncate -s 2G '" + big_data.path.string() +
                    "/files/orvex/2.0.0/orvex-2.0.0.zip'");
    tk::Testbed big_testbed({"--data", big_data.path.string()});
    auto download = [&](const std::string& version) {
        return "[DOWNLOAD]_" + json{{"WebUrl", testbed.download_url() + "/files/orvex/" + version +
                                                   "/orvex-" + version + ".zip"},
                                    {"Token", token},
                                    {"ThreadAmount", 4},
                                    {"Version", version},
                                    {"LocalInstallDir", (install / version).string()}}
                                   .dump();
    };
    // True once the download has written any bytes, i.e. the request is really running.
    auto writing = [](const json& s) { return s.value("BytesWritten", 0) > 0; };

    Figure update, pause, cancel_download, cancel_patch;
    // Throttled, so the download is still running when PAUSE and CANCEL arrive.
    tk::download_switches(testbed.download_url(), {{"throttle", 60000}});
    for (int i = 0; i < rounds; ++i) {
        // Two cancel samples per round: one after the PAUSE, one on a fresh download.
        // cancel_download therefore has 2 × rounds values.
        pipe.ask(download("1.9.4"));
        pipe.until(writing);
        double ms;
        pipe.ask("[UPDATE]", ms);
        update.ms.push_back(ms);
        pipe.ask("[PAUSE]", ms);
        pause.ms.push_back(ms);
        pipe.ask("[CANCEL]", ms);
        cancel_download.ms.push_back(ms);
        // Clears the folder of the cancelled download before the same version is asked for again.
        pipe.ask("[DELETE]_" + json{{"LocalInstallDir", (install / "1.9.4").string()}}.dump());
        pipe.ask(download("1.9.4"));
        pipe.until(writing);
        pipe.ask("[CANCEL]", ms);
        cancel_download.ms.push_back(ms);
    }
    // Unthrottled from here on, for the big download and the later phases.
    tk::download_switches(testbed.download_url(), {{"throttle", 0}});

    Figure busy_pause, busy_cancel, cancel_after_continue;
    {
        const fs::path big_dir = install / "2.0.0";
        const std::string big_download =
            "[DOWNLOAD]_" +
            json{{"WebUrl", big_testbed.download_url() + "/files/orvex/2.0.0/orvex-2.0.0.zip"},
                 {"Token", token},
                 {"ThreadAmount", 4},
                 {"LocalInstallDir", big_dir.string()}}
                .dump();
        fs::create_directories(root.path / "run-big");
        fs::permissions(root.path / "run-big", fs::perms::owner_all);
        // A second helper for big_testbed, with its own runtime folder and so its own pipe, and a
        // shared config folder.
        tk::Child big_helper({ORVEX_HELPER_BIN, "--download-server", big_testbed.download_url()},
                             {{"XDG_RUNTIME_DIR", (root.path / "run-big").string()},
                              {"XDG_CONFIG_HOME", (root.path / "config").string()}});
        Pipe big(root.path / "run-big/orvex-pipe");
        // Active for this whole block; it is destroyed at block end, after big_helper has exited.
        BusyWriter writer(root.path / "noise");
        auto well_under_way = [](const json& s) {
            // More than 256 MiB written, so each stop has a large amount of data behind it.
            return s.value("BytesWritten", 0) > (256 << 20);
        };
        // Sends DELETE, then waits up to 60 s for the folder to disappear, so the next download
        // starts clean.
        auto clear = [&] {
            big.ask("[DELETE]_" + json{{"LocalInstallDir", big_dir.string()}}.dump());
            for (int k = 0; k < 6000 && fs::exists(big_dir); ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        for (int i = 0; i < rounds; ++i) {
            double ms;
            big.ask(big_download);
            big.until(well_under_way);
            big.ask("[PAUSE]", ms);
            busy_pause.ms.push_back(ms);
            big.ask("[CONTINUE]_" + json{{"Token", token},
                                         {"ThreadAmount", 4},
                                         {"LocalInstallDir", big_dir.string()}}
                                        .dump());
            // The CANCEL comes 0.5 s after the CONTINUE has started.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            big.ask("[CANCEL]", ms);
            cancel_after_continue.ms.push_back(ms);
            clear();
            big.ask(big_download);
            big.until(well_under_way);
            big.ask("[CANCEL]", ms);
            busy_cancel.ms.push_back(ms);
            clear();
        }
        big.ask("[EXIT]");
        big_helper.wait();
    }

    // Downloaded to completion on an idle disk; the patch phase below starts from this
    // installation.
    pipe.ask(download("1.9.3"));
    pipe.until([](const json& s) { return s.value("ProcessCompleted", false); });
    const fs::path old_dir = install / "1.9.3";
    // Grows the installed big.pak to 3 GiB by truncate, as a sparse file.
    tk::run_command("truncate -s 3G '" + (old_dir / "Data/big.pak").string() + "'");
    // The patch path is fetched from the product server for 1.9.3 to 1.10.0 and placed into the
    // request as it comes.
    const std::string patch =
        "[PATCH_PATH]_" +
        json{{"PatchPath", tk::http(testbed.product_url(), "GET",
                                    "/api/patch/path?fromVersion=1.9.3&toVersion=1.10.0")
                               .json()},
             {"LocalInstallDir", old_dir.string()},
             {"ThreadAmount", 2},
             {"Token", token}}
            .dump();
    const fs::path staged = install / ".1.10.0.patching/Data/big.pak";
    // Held in an optional so it runs through the patch and guard phases and can be stopped at a
    // chosen point before printing.
    std::optional<BusyWriter> noise(std::in_place, root.path / "noise");
    for (int i = 0; i < rounds; ++i) {
        pipe.ask(patch);
        for (int k = 0; k < 3000; ++k) {
            std::error_code ec;
            // On error, file_size with an error_code returns (uintmax_t)-1, which passes the size
            // test. The !ec check keeps a missing file from ending the wait. The wait ends after
            // 15 s (3000 × 5 ms) in any case.
            if (fs::file_size(staged, ec) > (256u << 20) && !ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        double ms;
        pipe.ask("[CANCEL]", ms);
        cancel_patch.ms.push_back(ms);
        // The staged copy goes in the background; the next round starts on a clean folder.
        for (int k = 0; k < 3000 && fs::exists(install / ".1.10.0.patching"); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Stored entries: the guard data's product and patch step (tests/helper/guard_data.py).
    Figure cancel_unpack, cancel_apply, whole_entry, cancel_check, whole_check;
    {
        tk::TempDir guard_data("orvex-reply-bench-guard-");
        tk::run_command("python3 '" ORVEX_GUARD_DATA_SCRIPT "' '" + guard_data.path.string() +
                        "' '" + (tk::data_dir() / "dataset.json").string() + "'");
        // Maps each served path to its size and sha256; the patch and check requests take both
        // from it.
        const json index = json::parse(tk::read_file(guard_data.path / "files_index.json"));
        tk::Testbed guard_testbed({"--data", guard_data.path.string()});
        fs::create_directories(root.path / "run-guard");
        fs::permissions(root.path / "run-guard", fs::perms::owner_all);
        tk::Child guard_helper(
            {ORVEX_HELPER_BIN, "--download-server", guard_testbed.download_url()},
            {{"XDG_RUNTIME_DIR", (root.path / "run-guard").string()},
             {"XDG_CONFIG_HOME", (root.path / "config").string()}});
        Pipe guard(root.path / "run-guard/orvex-pipe");
        const std::string guard_url = guard_testbed.download_url() + "/files/guard/";
        const fs::path product = install / "g1.0", old_version = install / "p1.0";
        // Waits up to 60 s (30000 × 2 ms) for `file` to pass 32 MiB, then times a CANCEL. It then
        // waits up to 60 s for `gone` to vanish before the next step.
        auto cancel_when_written = [&](const fs::path& file, Figure& figure, const fs::path& gone) {
            for (int k = 0; k < 30000; ++k) {
                std::error_code ec;
                if (fs::file_size(file, ec) > (32u << 20) && !ec) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            double ms;
            guard.ask("[CANCEL]", ms);
            figure.ms.push_back(ms);
            for (int k = 0; k < 6000 && fs::exists(gone); ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        // A minimal version-1.0 installation for the stored patch step to start from.
        fs::create_directories(old_version);
        std::ofstream(old_version / "Orvex.exe") << "#!/bin/sh\n";
        std::ofstream(old_version / "orvex_manifest.json") << json{{"Version", "1.0"}}.dump();
        const std::string step = "/files/guard/patch-stored-1.0-2.0.zip";
        // A one-step patch path built by hand, with the size and hash of the stored step taken
        // from the index.
        const std::string patch_stored =
            "[PATCH_PATH]_" +
            json{{"PatchPath",
                  {{"FromVersion", "1.0"},
                   {"ToVersion", "2.0"},
                   {"Steps", json::array({{{"FromVersion", "1.0"},
                                           {"ToVersion", "2.0"},
                                           {"DownloadPath", guard_url + "patch-stored-1.0-2.0.zip"},
                                           {"CompressedSize", index[step]["size"]},
                                           {"Sha256", index[step]["sha256"]}}})}}},
                 {"LocalInstallDir", old_version.string()},
                 {"ThreadAmount", 2},
                 {"Token", token}}
                .dump();
        for (int i = 0; i < rounds; ++i) {
            guard.ask("[DOWNLOAD]_" + json{{"WebUrl", guard_url + "stored-1.0.zip"},
                                           {"Token", token},
                                           {"ThreadAmount", 4},
                                           {"Version", "1.0"},
                                           {"LocalInstallDir", product.string()}}
                                          .dump());
            cancel_when_written(product / "Data/stored.pak", cancel_unpack, product);
            guard.ask(patch_stored);
            cancel_when_written(install / ".2.0.patching/Data/stored.pak", cancel_apply,
                                install / ".2.0.patching");
            // What a cancel that waits for the whole entry waits for.
            const fs::path entry = root.path / "entry";
            // 64 unsynced writes of 4 MiB, 256 MiB in all, timed on the busy disk.
            int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            std::string piece(4 << 20, '\0');
            auto start = Clock::now();
            for (int k = 0; k < 64 && fd >= 0; ++k)
                if (::write(fd, piece.data(), piece.size()) < 0) break;
            whole_entry.ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (fd >= 0) ::close(fd);
            ::unlink(entry.c_str());
        }
        // A download of the guard data's 1 GiB file found complete on disk: [CONTINUE] checks it.
        const fs::path checked = install / "check";
        const std::int64_t check_size = index["/files/guard/check.zip"]["size"];
        const fs::path part = checked / ".orvex-download/package.zip.part";
        for (int i = 0; i < rounds; ++i) {
            // A part file of the full size, made sparse by resize_file, and a download_info.json
            // that records every byte as written. This is the state CONTINUE must check.
            fs::create_directories(part.parent_path());
            std::ofstream(part).close();
            fs::resize_file(part, static_cast<std::uintmax_t>(check_size));
            std::ofstream(checked / "download_info.json") << json{
                {"Progress", 0.999},
                {"Kind", "Download"},
                {"WebUrl", guard_url + "check.zip"},
                {"TotalBytes", check_size},
                {"BytesWritten", check_size},
                {"ETag",
                 "\"" + index["/files/guard/check.zip"]["sha256"].get<std::string>().substr(0, 16) +
                     "\""},
                {"Sha256", ""},
                {"UncompressedSize", 4096},
                {"PartFile", ".orvex-download/package.zip.part"},
                {"Ranges",
                 json::array({json::array(
                     {0, check_size, check_size - 1})})}}.dump();
            guard.ask("[CONTINUE]_" + json{{"Token", token},
                                           {"ThreadAmount", 4},
                                           {"LocalInstallDir", checked.string()}}
                                          .dump());
            // Waits for the helper to report "Prüfe Download", then gives the check 50 ms before
            // cancelling.
            guard.until([](const json& s) { return s.value("Msg", "") == "Prüfe Download"; });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            double ms;
            guard.ask("[CANCEL]", ms);
            cancel_check.ms.push_back(ms);
            // Waits up to 60 s for the checked folder to be removed, so the next round starts from
            // nothing.
            for (int k = 0; k < 6000 && fs::exists(checked); ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const fs::path file = root.path / "whole.zip";
            // A sparse file the size of check.zip, hashed whole by sha256sum, timed including the
            // shell start.
            tk::run_command("truncate -s " + std::to_string(check_size) + " '" + file.string() +
                            "'");
            auto start = Clock::now();
            tk::run_command("sha256sum '" + file.string() + "'");
            whole_check.ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            ::unlink(file.c_str());
        }
        guard.ask("[EXIT]");
        guard_helper.wait();
    }
    // Stopped here, so the printing and exit below run on a quiet disk.
    noise.reset();

    std::printf("web helper replies, %d rounds each (the interface waits %.0f ms):\n", rounds,
                kInterfaceWaitMs);
    update.print("[UPDATE] during a download (reference)");
    pause.print("[PAUSE] during a download");
    cancel_download.print("[CANCEL] during a download");
    busy_pause.print("[PAUSE] unthrottled 2 GB, busy disk");
    busy_cancel.print("[CANCEL] unthrottled 2 GB, busy disk");
    cancel_after_continue.print("[CANCEL] 0.5 s after [CONTINUE], busy disk");
    cancel_patch.print("[CANCEL] in the patch copy (3 GB file), busy disk");
    whole_entry.print("writing a whole 256 MiB entry, busy disk (ref.)");
    cancel_unpack.print("[CANCEL] in the unpack (stored entry), busy disk");
    cancel_apply.print("[CANCEL] in the patch apply (stored), busy disk");
    whole_check.print("hashing a whole 1 GiB file, busy disk (ref.)");
    cancel_check.print("[CANCEL] in the 1 GiB download check, busy disk");
    // The first helper is sent EXIT and waited for before main returns.
    pipe.ask("[EXIT]");
    helper.wait();
    return 0;
}
