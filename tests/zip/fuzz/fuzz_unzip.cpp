// libFuzzer target for the archive reader, through unzip_directory: every input is unpacked into
// a fresh folder, and every file or folder the code creates must lie inside it. The creating
// calls of our code (open for writing, mkdir) are wrapped at link time and checked before they
// run; after each input the folders around the target must hold nothing new. A name stands for
// the path it resolves to ("." parts dropped, a ".." undoing the part before it): an archive with
// a name that climbs out of its folder or begins at a root, or with a file entry that would take
// the place of the scenario folder or its ScenarioSaveData folder, must leave the target as it
// was; every path created is the resolved path of an entry below the scenario folder (or one of
// the folders on the way there).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging.hpp"
#include "os_operations/os_operations.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"
#include "zip/zip.hpp"

namespace fs = std::filesystem;

// The log is not wanted here; scenario_archive.cpp logs through this one function.
namespace orvex::logging {
void log(Level, std::string_view, std::string_view) {}
}  // namespace orvex::logging

namespace {

fs::path g_root;    // the fuzzer's own folder
fs::path g_target;  // where the current input is unpacked
bool g_checking = false;

bool inside_target(const char* path) {
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::current_path() / path;
    p = p.lexically_normal();
    auto rel = p.lexically_relative(g_target);
    return !rel.empty() && *rel.begin() != ".." && !rel.is_absolute();
}

void refuse(const char* what, const char* path) {
    std::fprintf(stderr, "%s outside the target folder: %s (target %s)\n", what, path,
                 g_target.c_str());
    std::abort();
}

// A folder must hold exactly these names.
void expect_only(const fs::path& dir, std::initializer_list<const char*> names) {
    for (const auto& e : fs::directory_iterator(dir)) {
        bool known = false;
        for (const char* n : names) known = known || e.path().filename() == n;
        if (!known) refuse("left beside the target", e.path().c_str());
    }
}

// The parts a name resolves to below its folder; none when it climbs above it or begins at a
// root (the rule is restated here, not taken from the code under test).
std::optional<std::vector<std::string>> resolved(const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return std::nullopt;
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\') {
            part += name[i];
            continue;
        }
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    return parts;
}

// Whether unzip_directory must refuse the archive before writing anything for this entry.
bool refused_name(const orvex::zip::Entry& e) {
    auto parts = resolved(e.name);
    if (!parts) return true;
    return !e.is_dir() &&
           (parts->empty() || *parts == std::vector<std::string>{"ScenarioSaveData"});
}

// Whether `rel` (below the target) is a scenario folder joined with the resolved path of one of
// the entries, or a folder on the way there.
bool an_entrys_path(const std::vector<std::string>& rel,
                    const std::vector<std::vector<std::string>>& entries) {
    if (rel.empty()) return false;
    for (const auto& parts : entries) {
        if (rel.size() > parts.size() + 1) continue;
        if (std::equal(rel.begin() + 1, rel.end(), parts.begin())) return true;
    }
    return false;
}

std::vector<std::string> g_created;  // what the wrapped calls created or wrote during the call

// Every path below `dir` with the bytes of its files.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string bytes;
        if (e.is_regular_file()) bytes = orvex::test_support::read_file(e.path());
        out.push_back({e.path().string(), bytes});
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_mkdir(const char* path, mode_t mode);

int __wrap_open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    if (g_checking && writes && !inside_target(path)) refuse("open for writing", path);
    if (g_checking && writes) g_created.push_back(path);
    return __real_open(path, flags, mode);
}

int __wrap_mkdir(const char* path, mode_t mode) {
    if (g_checking && !inside_target(path)) refuse("mkdir", path);
    if (g_checking) g_created.push_back(path);
    return __real_mkdir(path, mode);
}

int LLVMFuzzerInitialize(int*, char***) {
    static orvex::test_support::TempDir root("orvex-fuzz-");  // removed at exit
    g_root = root.path;
    // Decompression bombs would fill the disk: every file stays small.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{rlim_t{16} << 20, rlim_t{16} << 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fs::path input = g_root / "in.orvex";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fs::path outer = g_root / "t";
    g_target = outer / "scenarios";
    fs::create_directories(g_target);
    // An existing scenario now and then, so that the question is asked as well.
    bool replace = size % 3 != 0;
    if (size % 2 == 0) {
        fs::create_directories(g_target / "Lage");
        std::ofstream(g_target / "Lage" / "Lage.json") << "old";
    }
    bool must_refuse = false;
    std::vector<std::vector<std::string>> entries;
    if (auto a = orvex::zip::Archive::open({data, size})) {
        for (const auto& e : a->entries()) {
            must_refuse = must_refuse || refused_name(e);
            if (auto parts = resolved(e.name)) entries.push_back(*parts);
        }
    }
    auto before = snapshot(g_target);
    orvex::test_support::FakeApp app;
    g_created.clear();
    g_checking = true;
    orvex::os_operations::unzip_directory(app, "main", input.string(), g_target.string(), replace);
    g_checking = false;
    if (must_refuse && snapshot(g_target) != before) {
        std::fprintf(stderr, "an archive with a name to refuse changed the target folder %s\n",
                     g_target.c_str());
        std::abort();
    }
    for (const std::string& path : g_created) {
        std::vector<std::string> rel;
        for (const auto& p : fs::path(path).lexically_normal().lexically_relative(g_target))
            if (!p.empty()) rel.push_back(p.string());
        if (!an_entrys_path(rel, entries)) {
            std::fprintf(stderr, "created at no entry's path: %s\n", path.c_str());
            std::abort();
        }
    }
    expect_only(outer, {"scenarios"});
    expect_only(g_root, {"in.orvex", "t"});
    fs::remove_all(outer);
    return 0;
}
}
