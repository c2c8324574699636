// Packs and unpacks two scenarios with zip_directory and unzip_directory and, in the same run and
// on the same files, with 7-Zip (7zz a -tzip -mx1 -mmt8, 7zz x), Info-ZIP zip -6 and unzip, and
// prints one table per set side by side: wall time, CPU time, peak RSS, archive size, and for
// ours wall ÷ (CPU ÷ cores), with the targets (at most 1.5; at most 512 MB; unpacking no slower
// than 7-Zip). The sets: about 200 MB of mixed save data (text, number series, incompressible
// bytes; many small files, some medium, a few large ones), and the same kinds scaled to about
// 330 MB beside one 1 GiB save file. Each step runs in a process of its own (its CPU time and
// peak RSS are its own); each figure is the best of RUNS interleaved runs on a warm page cache.
// The data lives in a temporary folder that is removed at the end.
//   build-*/bench/zip/zip_bench [RUNS [small|large|zip64]]
// (zip64: only the check that Info-ZIP's ZIP64 archive of a 4.1 GiB file is read, see run_zip64)
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os_operations/os_operations.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "zip/zip.hpp"

namespace fs = std::filesystem;

namespace {

// xorshift: fast, deterministic data.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

std::string text_data(std::size_t size, std::uint64_t seed) {
    static const char* words[] = {"unit",   "waypoint", "alpha",  "bravo",  "health",
                                  "orders", "grid",     "convoy", "supply", "sector",
                                  "radio",  "bridge",   "armor",  "fuel"};
    Rng r{seed | 1};
    std::string s;
    s.reserve(size + 128);
    char buf[128];
    while (s.size() < size) {
        int n = std::snprintf(buf, sizeof buf, "{\"t\":%llu,\"%s\":\"%s\",\"x\":%.2f,\"y\":%.2f}\n",
                              static_cast<unsigned long long>(r.next() % 1000000),
                              words[r.next() % 14], words[r.next() % 14],
                              (r.next() % 100000) / 10.0, (r.next() % 100000) / 10.0);
        s.append(buf, static_cast<std::size_t>(n));
    }
    s.resize(size);
    return s;
}

// A slowly wandering series of 32-bit floats, as simulation state tends to be.
std::string series_data(std::size_t size, std::uint64_t seed) {
    Rng r{seed | 1};
    std::string s(size, '\0');
    float v = 0;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        v += static_cast<float>(static_cast<std::int64_t>(r.next() % 2001) - 1000) / 1000.0f;
        std::memcpy(&s[i], &v, 4);
    }
    return s;
}

std::string random_data(std::size_t size, std::uint64_t seed) {
    Rng r{seed | 1};
    std::string s(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t x = r.next();
        std::memcpy(&s[i], &x, 8);
    }
    return s;
}

void put(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::uint64_t make_scenario(const fs::path& folder, double scale) {
    fs::path saves = folder / "ScenarioSaveData";
    fs::create_directories(saves);
    std::uint64_t total = 0;
    auto add = [&](const fs::path& p, const std::string& d) {
        put(p, d);
        total += d.size();
    };
    auto sz = [&](std::size_t n) {
        return static_cast<std::size_t>(static_cast<double>(n) * scale);
    };
    add(folder / "Bench.json", text_data(sz(1 << 20), 1));
    using Gen = std::string (*)(std::size_t, std::uint64_t);
    Gen gens[] = {text_data, series_data, random_data};
    Rng r{42};
    for (int i = 0; i < 240; ++i) {  // small files, 4 to 100 KB
        add(saves / ("small_" + std::to_string(i) + ".sav"),
            gens[i % 3](sz(4096 + r.next() % 96000), 100 + i));
    }
    for (int i = 0; i < 36; ++i) {  // medium files, 1 to 4 MB
        add(saves / ("medium_" + std::to_string(i) + ".sav"),
            gens[i % 3](sz((1 << 20) + r.next() % (3 << 20)), 500 + i));
    }
    add(saves / "history.log", text_data(sz(40 << 20), 7));
    add(saves / "terrain.bin", series_data(sz(30 << 20), 8));
    add(saves / "replay.pak", random_data(sz(25 << 20), 9));
    return total;
}

// One save file of 1 GiB: text, number series and incompressible bytes in turns of 1 MiB.
std::uint64_t add_large_file(const fs::path& file) {
    std::ofstream out(file, std::ios::binary);
    using Gen = std::string (*)(std::size_t, std::uint64_t);
    Gen gens[] = {text_data, series_data, random_data};
    const std::size_t block = std::size_t{1} << 20;
    for (std::size_t i = 0; i < 1024; ++i) {
        std::string d = gens[i % 3](block, 1000 + i);
        out.write(d.data(), static_cast<std::streamsize>(d.size()));
    }
    return std::uint64_t{1024} * block;
}

int cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// What one run of a step cost its process.
struct Cost {
    double wall = 0, cpu = 0;
    long rss_kb = 0;
};

// This program, in the roles of ours ("--pack FOLDER OUT", "--unpack ARCHIVE ROOT") and of the
// measurer.
std::string self() {
    return fs::read_symlink("/proc/self/exe").string();
}

// Runs the program with its arguments and measures it. The program is started by a fresh copy
// of this bench ("--measure"), which forks it: a child's peak RSS counts the memory of whatever
// it was forked or spawned from, and the fresh copy holds next to nothing.
Cost measure(const std::vector<std::string>& argv) {
    fs::path figures =
        fs::temp_directory_path() / ("orvex-zip-bench-" + std::to_string(::getpid()));
    std::vector<std::string> line{self(), "--measure", figures.string()};
    line.insert(line.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const auto& a : line) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = 0;
    Cost c;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return c;
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(figures);
    in >> c.wall >> c.cpu >> c.rss_kb;
    fs::remove(figures);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    return c;
}

// The "--measure FILE PROGRAM ARGS..." role: runs the program and writes its wall time, CPU time
// and peak RSS into FILE; the exit code is the program's.
int measure_role(int argc, char** argv) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[3], argv + 3);
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::ofstream(argv[2]) << wall << " " << sec(ru.ru_utime) + sec(ru.ru_stime) << " "
                           << ru.ru_maxrss << "\n";
    (void)argc;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A command line, run by the shell's exec, so that the measured process is the tool itself.
std::vector<std::string> tool(const std::string& cmd) {
    return {"/bin/sh", "-c", "exec " + cmd};
}

std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

int sh(const std::string& cmd) {
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One measured step: what is done before each run (not measured), the work, and the archive it
// makes (for its size).
struct Step {
    std::string label;
    std::function<void()> prepare;
    std::vector<std::string> work;
    fs::path archive;
    bool ours = false;
    bool pack = false;
    Cost best{1e9, 0, 0};
    void once() {
        prepare();
        Cost c = measure(work);
        if (c.wall < best.wall) best = c;
    }
};

// Packs and unpacks one set; false when the round trip or a target failed.
bool run_set(const char* name, const fs::path& dir, double scale, bool large, int runs) {
    fs::path folder = dir / "Bench", out = dir / "out", root = dir / "root";
    fs::remove_all(dir);
    fs::create_directories(out);
    std::uint64_t bytes = make_scenario(folder, scale);
    if (large) bytes += add_large_file(folder / "ScenarioSaveData" / "large.sav");
    const int n = cpus();
    std::printf("\n== set %s: %.1f MB in %zu files, %d CPUs, best of %d runs\n", name, bytes / 1e6,
                static_cast<std::size_t>(
                    std::distance(fs::directory_iterator(folder / "ScenarioSaveData"), {})) +
                    1,
                n, runs);
    sh("cat " + q(folder) + "/Bench.json " + q(folder) + "/ScenarioSaveData/* > /dev/null");

    fs::path ours = out / "Bench.orvex", seven = out / "seven.zip", info = out / "info.zip";
    auto nothing = [] {};
    auto clear = [](const fs::path& p) {
        return [p] {
            fs::remove_all(p);
            fs::create_directories(p);
        };
    };
    auto removed = [](const fs::path& p) { return [p] { fs::remove(p); }; };
    const std::string items = "Bench.json ScenarioSaveData";
    std::vector<Step> steps = {
        {"pack    ours",
         nothing,
         {self(), "--pack", folder.string(), out.string()},
         ours,
         true,
         true},
        {"pack    7zz a -tzip -mx1 -mmt8", removed(seven),
         tool("sh -c 'cd " + folder.string() + " && exec 7zz a -tzip -mx1 -mmt8 -bso0 -bsp0 " +
              seven.string() + " " + items + "'"),
         seven, false, true},
        {"pack    zip -6", removed(info),
         tool("sh -c 'cd " + folder.string() + " && exec zip -q -6 -r " + info.string() + " " +
              items + "'"),
         info, false, true},
        {"unpack  ours",
         clear(root),
         {self(), "--unpack", ours.string(), root.string()},
         {},
         true,
         false},
        {"unpack  7zz x",
         clear(root / "Bench"),
         tool("7zz x -y -bso0 -bsp0 -o" + q(root / "Bench") + " " + q(ours)),
         {},
         false,
         false},
        {"unpack  unzip",
         clear(root / "Bench"),
         tool("unzip -q -o " + q(ours) + " -d " + q(root / "Bench")),
         {},
         false,
         false},
    };
    // Interleaved, so that what else the machine does falls on every side alike.
    for (int run = 0; run < runs; ++run)
        for (Step& s : steps) s.once();
    // The last unpacking (unzip) left the files of our archive; ours must give the same.
    steps[3].once();
    bool same = sh("diff -r " + q(folder) + " " + q(root / "Bench") + " >/dev/null") == 0 &&
                sh("unzip -tq " + q(ours) + " >/dev/null") == 0 &&
                sh("7zz t -bso0 -bsp0 " + q(ours)) == 0;

    std::printf("%-32s %9s %9s %10s %10s %14s\n", "", "wall s", "CPU s", "peak MB", "size MB",
                "wall÷(CPU÷n)");
    for (const Step& s : steps) {
        std::printf("%-32s %9.2f %9.2f %10.1f", s.label.c_str(), s.best.wall, s.best.cpu,
                    s.best.rss_kb / 1024.0);
        if (s.pack)
            std::printf(" %10.1f", fs::file_size(s.archive) / 1e6);
        else
            std::printf(" %10s", "");
        if (s.ours) std::printf(" %14.2f", s.best.wall / (s.best.cpu / n));
        std::printf("\n");
    }
    const Step &pack = steps[0], &unpack = steps[3], &seven_x = steps[4];
    auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
    double pack_ratio = pack.best.wall / (pack.best.cpu / n);
    bool rss_ok = pack.best.rss_kb <= 512 * 1024 && unpack.best.rss_kb <= 512 * 1024;
    bool unpack_ok = unpack.best.wall <= seven_x.best.wall;
    std::printf("target pack wall÷(CPU÷%d) <= 1.5: %.2f, %s\n", n, pack_ratio,
                verdict(pack_ratio <= 1.5));
    std::printf("target peak RSS <= 512 MB (pack %.0f, unpack %.0f): %s\n",
                pack.best.rss_kb / 1024.0, unpack.best.rss_kb / 1024.0, verdict(rss_ok));
    std::printf("target unpack wall <= 7-Zip's (%.2f against %.2f s): %s\n", unpack.best.wall,
                seven_x.best.wall, verdict(unpack_ok));
    std::printf("round trip identical, unzip -t and 7zz t clean: %s\n", same ? "yes" : "NO");
    fs::remove_all(dir);
    return same;
}

// Info-ZIP's archive of one 4.1 GiB (sparse) save file beside a small one: it writes the ZIP64
// end records for that entry and keeps real values in the plain end record. Our reader must
// find every entry and unpack the small ones (the large one would write 4.1 GiB). Takes minutes,
// so it runs only when asked for.
bool run_zip64(const fs::path& dir) {
    fs::path folder = dir / "Lage", saves = folder / "ScenarioSaveData", archive = dir / "big.zip";
    fs::remove_all(dir);
    fs::create_directories(saves);
    put(folder / "Lage.json", "{}");
    put(saves / "a.sav", "save");
    put(saves / "huge.sav", "");
    fs::resize_file(saves / "huge.sav", std::uint64_t{4400} << 20);
    auto t0 = std::chrono::steady_clock::now();
    bool made = sh("cd " + q(folder) + " && zip -q -r -1 " + q(archive) +
                   " Lage.json ScenarioSaveData") == 0;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto mapped = orvex::zip::InputFile::open(archive);
    bool ok = made && mapped;
    std::optional<orvex::zip::Archive> a;
    if (ok) {
        auto opened = orvex::zip::Archive::open(*mapped);
        ok = opened && orvex::zip::check_all(*opened);
        if (ok) a.emplace(std::move(*opened));
    }
    std::size_t found = 0;
    for (std::size_t i = 0; ok && i < a->size(); ++i) {
        const auto& e = a->entry(i);
        if (e.name == "ScenarioSaveData/huge.sav" &&
            e.uncompressed_size == (std::uint64_t{4400} << 20))
            ++found;
        if (e.name == "ScenarioSaveData/a.sav") {
            std::string got;
            ok = a->extract(i, [&](std::span<const std::uint8_t> d) {
                got.append(reinterpret_cast<const char*>(d.data()), d.size());
                return orvex::zip::Status{};
            }) && got == "save";
            ++found;
        }
    }
    ok = ok && found == 2;
    std::printf(
        "\n== Info-ZIP ZIP64 archive of a 4.1 GiB save file (made in %.0f s, %.1f MB): %s\n", secs,
        made ? fs::file_size(archive) / 1e6 : 0.0, ok ? "read" : "NOT read");
    fs::remove_all(dir);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::strcmp(argv[1], "--measure") == 0) return measure_role(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "--pack") == 0) {
        orvex::os_operations::zip_directory(argv[2], "Bench.json", argv[3], true, "Bench");
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--unpack") == 0) {
        orvex::test_support::FakeApp app;
        orvex::os_operations::unzip_directory(app, "main", argv[2], argv[3], true);
        return 0;
    }
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::string only = argc > 2 ? argv[2] : "";
    orvex::test_support::TempDir scratch("orvex-zip-bench-");
    bool ok = true;
    if (only.empty() || only == "small")
        ok &= run_set("small", scratch.path / "small", 1.0, false, runs);
    if (only == "zip64") ok &= run_zip64(scratch.path / "zip64");
    if (only.empty() || only == "large")
        ok &= run_set("large", scratch.path / "large", 1.6, true, runs);
    return ok ? 0 : 1;
}
