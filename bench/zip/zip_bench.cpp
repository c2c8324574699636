// Packs and unpacks a scenario with about 200 MB of mixed save data (text, number series,
// incompressible bytes; many small files, some medium, a few large ones) with zip_directory and
// unzip_directory, and the same files with Info-ZIP zip -6 and unzip in the same run, and prints
// the throughput of each and ours as a ratio of the reference. Each figure is the best of five
// interleaved runs on a warm page cache. The data lives in a temporary folder that is removed at
// the end.
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os_operations/os_operations.hpp"
#include "platform/spawn.hpp"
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

// CPU time used so far by this process, or by its waited-for children.
double cpu_seconds(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// One measured step with what must be done before it (not measured); the best time it took and
// the CPU time of that run (`who`: whose, this process's or its children's).
struct Step {
    std::function<void()> prepare, work;
    int who = RUSAGE_SELF;
    double best = 1e9, cpu = 0;
    void once() {
        prepare();
        double c0 = cpu_seconds(who);
        auto t0 = std::chrono::steady_clock::now();
        work();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (wall < best) {
            best = wall;
            cpu = cpu_seconds(who) - c0;
        }
    }
};

// The compressed bytes of the archive's entries, and what deflating each file whole would give
// (one stream from one thread).
std::pair<std::uint64_t, std::uint64_t> entry_bytes(const fs::path& archive,
                                                    const fs::path& folder) {
    auto bytes = orvex::zip::read_file(archive);
    auto a = orvex::zip::Archive::open(bytes->bytes());
    std::uint64_t ours = 0, whole = 0;
    for (const auto& e : a->entries()) {
        ours += e.compressed_size;
        auto data = orvex::zip::read_file(folder / e.name);
        whole += orvex::zip::deflate(data->bytes()).compressed_size();
    }
    return {ours, whole};
}

int shell(const std::string& cmd) {
    return orvex::platform::spawn_and_wait("/bin/sh", {"-c", cmd});
}

std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

void line(const char* what, double mb, double ours, double ref) {
    std::printf("%-28s ours %7.3f s %8.1f MB/s | Info-ZIP %7.3f s %8.1f MB/s | ratio %.2fx\n", what,
                ours, mb / ours, ref, mb / ref, ref / ours);
}

}  // namespace

int main(int argc, char** argv) {
    double megabytes = argc > 1 ? std::atof(argv[1]) : 200;
    // A second argument names a folder to work in and keep (for profiling).
    bool keep = argc > 2;
    std::optional<orvex::test_support::TempDir> scratch;
    if (keep)
        fs::create_directories(argv[2]);
    else
        scratch.emplace("orvex-zip-bench-");
    fs::path dir = keep ? fs::path(argv[2]) : scratch->path;
    fs::path folder = dir / "Bench", out = dir / "out", root = dir / "root",
             ref_root = dir / "ref-root";
    fs::create_directories(out);

    std::uint64_t bytes = make_scenario(folder, megabytes / 200.0);
    double mb = static_cast<double>(bytes) / 1e6;
    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    std::printf("scenario: %.1f MB in %zu files, %d CPUs\n", mb,
                static_cast<std::size_t>(
                    std::distance(fs::directory_iterator(folder / "ScenarioSaveData"), {})) +
                    1,
                cpus);
    // Warm the page cache for both sides.
    shell("cat " + q(folder) + "/Bench.json " + q(folder) + "/ScenarioSaveData/* > /dev/null");

    fs::path ours = out / "Bench.orvex", ref = out / "ref.zip";
    orvex::test_support::FakeApp app;
    auto nothing = [] {};
    auto clear = [](const fs::path& p) {
        return [p] {
            fs::remove_all(p);
            fs::create_directories(p);
        };
    };
    Step pack_ours{nothing, [&] {
                       orvex::os_operations::zip_directory(folder.string(), "Bench.json",
                                                           out.string(), true, "Bench");
                   }};
    Step pack_ref{[&] { fs::remove(ref); },
                  [&] {
                      shell("cd " + q(folder) + " && exec zip -q -6 -r " + q(ref) +
                            " Bench.json ScenarioSaveData");
                  },
                  RUSAGE_CHILDREN};
    Step unpack_ours{clear(root), [&] {
                         orvex::os_operations::unzip_directory(app, "main", ours.string(),
                                                               root.string(), true);
                     }};
    Step unpack_ref{clear(ref_root),
                    [&] { shell("exec unzip -q -o " + q(ref) + " -d " + q(ref_root / "Bench")); }};
    Step unpack_ours_ref{clear(root), [&] {
                             orvex::os_operations::unzip_directory(app, "main", ref.string(),
                                                                   root.string(), true);
                         }};
    // Interleaved, so that what else the machine does falls on both sides alike.
    for (int run = 0; run < 5; ++run) {
        for (Step* s : {&pack_ours, &pack_ref, &unpack_ours, &unpack_ref, &unpack_ours_ref})
            s->once();
    }
    bool same = shell("diff -r " + q(folder) + " " + q(root / "Bench") + " >/dev/null") == 0 &&
                shell("unzip -tq " + q(ours) + " >/dev/null") == 0;

    std::printf("archive size: ours %.1f MB, Info-ZIP %.1f MB (%.3f of it)\n",
                fs::file_size(ours) / 1e6, fs::file_size(ref) / 1e6,
                static_cast<double>(fs::file_size(ours)) / fs::file_size(ref));
    auto [entries, whole] = entry_bytes(ours, folder);
    std::printf(
        "entry data: ours %.1f MB, each file deflated whole by one thread %.1f MB (%+.2f%%)\n",
        entries / 1e6, whole / 1e6, 100.0 * (static_cast<double>(entries) / whole - 1));
    line("pack (zip -6)", mb, pack_ours.best, pack_ref.best);
    std::printf(
        "pack CPU time: ours %.3f s (%.0f%% of one CPU), ÷ %d CPUs %.3f s; wall ÷ that "
        "%.2f | Info-ZIP %.3f s\n",
        pack_ours.cpu, 100 * pack_ours.cpu / pack_ours.best, cpus, pack_ours.cpu / cpus,
        pack_ours.best / (pack_ours.cpu / cpus), pack_ref.cpu);
    line("unpack (unzip)", mb, unpack_ours.best, unpack_ref.best);
    line("unpack Info-ZIP's archive", mb, unpack_ours_ref.best, unpack_ref.best);
    std::printf("round trip identical and unzip -t clean: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
