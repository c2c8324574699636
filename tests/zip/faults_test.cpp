// Hostile and faulty inputs at command level: each case runs zip_directory or unzip_directory
// through the command table in a process of its own (command_tool), under the resource limits or
// the uid the case asks for, and is checked for ending in time with the answer null, for its log
// lines and for what exists afterwards.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <set>

#include "support.hpp"
#include "zip/zip.hpp"

namespace ziptest {
namespace {

// Only against a command that never ends (a wait on a FIFO, a lost thread), never a measure of
// speed: on a loaded machine packing the large cases (2.4 GB of save files) takes well over 30 s.
// Below the test's own time-out, so that such a command is named.
constexpr int deadline_seconds = 600;

struct Limits {
    rlim_t address_space = 0;  // bytes; 0: none
    rlim_t file_size = 0;      // bytes, SIGXFSZ ignored; 0: none
    rlim_t processes = 0;      // 0: none; set under the dropped uid, which the limit binds
    bool as_nobody = false;
    const char* failing_close = nullptr;  // close() of the file of this name fails with EIO
    // The environment of the file-faults shim, which is then preloaded; the command runs in the
    // case's folder, so the paths in it may be relative to that folder.
    std::vector<std::pair<std::string, std::string>> faults;
};

struct Outcome {
    bool in_time = false;
    int status = 0;  // as waitpid gives it
    std::string answer;
    std::vector<std::string> events;
    std::vector<std::string> log;
    std::string output;
    long max_rss_mb = 0;
    std::uint64_t read_mb = 0;  // what the command read
    std::uint64_t vm_peak_mb = 0;
};

std::string describe(const Outcome& o) {
    std::string s = "in time: " + std::string(o.in_time ? "yes" : "no");
    if (WIFSIGNALED(o.status)) s += ", killed by signal " + std::to_string(WTERMSIG(o.status));
    if (WIFEXITED(o.status)) s += ", exit code " + std::to_string(WEXITSTATUS(o.status));
    return s + "\n" + o.output.substr(0, 4000);
}

// The folder of one case, open to every user (some cases run as nobody).
struct Box {
    TempDir dir;
    fs::path config = dir / "config";
    fs::path folder = dir / "Lage";
    fs::path saves = folder / "ScenarioSaveData";
    fs::path out = dir / "out";
    fs::path root = dir / "root";
    fs::path archive = dir / "in.orvex";
    Box() {
        for (const fs::path& p : {config, saves, out, root}) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::all);
        }
        fs::permissions(folder, fs::perms::all);
    }
    nlohmann::json zip_args(bool with_save_data = true) const {
        return {{"filePath", folder.string()},
                {"scenarioFileName", "Lage.json"},
                {"target", out.string()},
                {"withSaveData", with_save_data},
                {"scenarioName", "Lage"}};
    }
    nlohmann::json unzip_args(bool replace) const {
        return {{"source", archive.string()}, {"target", root.string()}, {"replace", replace}};
    }
    std::string zip_head(bool with_save_data = true) const {
        return "INFO zip from path: " + folder.string() + " to path: " + out.string() +
               ", withSaveData: " + (with_save_data ? "true" : "false");
    }
    std::string scenario_path() const {
        return "INFO scenario_path " + (folder / "Lage.json").string();
    }
    std::string unzip_head() const {
        return "INFO unzip file: " + archive.string() + " | to: " + root.string();
    }
};

// A file of `size` bytes that takes no room on disk (a hole).
void sparse_file(const fs::path& p, std::uint64_t size) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// A ZIP of small stored entries and one last stored entry of `size` zero bytes that stands in
// the file as a hole.
void write_sparse_stored(const fs::path& file,
                         const std::vector<std::pair<std::string, std::string>>& small,
                         const std::string& big_name, std::uint64_t size) {
    std::vector<RawSpec> specs;
    for (const auto& [name, data] : small) specs.push_back(stored_entry(name, data));
    std::string head = raw_zip(specs);
    // Only the local headers and data of the small entries: cut at the central directory.
    head.resize(head.find("PK\x01\x02"));
    std::uint32_t crc = 0;
    {
        const std::string zeros(std::size_t{1} << 20, '\0');
        for (std::uint64_t done = 0; done < size; done += zeros.size())
            crc = static_cast<std::uint32_t>(
                ::crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size()));
    }
    auto le = [](std::uint64_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
    };
    // Local headers and the central directory of every entry, the big one last.
    struct Rec {
        std::string name;
        std::uint32_t crc;
        std::uint64_t size, offset;
    };
    std::vector<Rec> recs;
    std::uint64_t at = 0;
    for (const auto& [name, data] : small) {
        recs.push_back({name, zlib_crc(data), data.size(), at});
        at += 30 + name.size() + data.size();
    }
    recs.push_back({big_name, crc, size, at});
    auto fields = [&](const Rec& r) {
        return le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) + le(r.crc, 4) +
               le(r.size, 4) + le(r.size, 4) + le(r.name.size(), 2);
    };
    std::string local = "PK\x03\x04" + fields(recs.back()) + le(0, 2) + big_name;
    std::string cd;
    for (const Rec& r : recs)
        cd += "PK\x01\x02" + le(20, 2) + fields(r) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) +
              le(0, 4) + le(r.offset, 4) + r.name;
    const std::uint64_t cd_offset = at + local.size() + size;
    std::string end = "PK\x05\x06" + le(0, 4) + le(recs.size(), 2) + le(recs.size(), 2) +
                      le(cd.size(), 4) + le(cd_offset, 4) + le(0, 2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto put = [&](const std::string& bytes, std::uint64_t offset) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    };
    put(head + local, 0);
    put(cd + end, cd_offset);
    ::close(fd);
}

// A Deflate entry of `size` zero bytes held in stored blocks: its data is as large as what it
// unpacks to, so it streams out of the archive in many reads, and the codec itself reads it.
RawSpec stored_blocks_entry(const std::string& name, std::size_t size) {
    RawSpec spec;
    spec.name = name;
    spec.method = 8;
    spec.usize = size;
    spec.crc = zlib_crc(std::string(size, '\0'));
    for (std::size_t at = 0; at < size; at += 65535) {
        const std::size_t len = std::min<std::size_t>(65535, size - at);
        const bool last = at + len == size;
        spec.payload += static_cast<char>(last ? 1 : 0);
        spec.payload += static_cast<char>(len & 0xFF);
        spec.payload += static_cast<char>(len >> 8);
        spec.payload += static_cast<char>(~len & 0xFF);
        spec.payload += static_cast<char>((~len >> 8) & 0xFF);
        spec.payload.append(len, '\0');
    }
    return spec;
}

// A file of `size` bytes that takes little room: a hole with `tag` and its offset written at the
// start of every MiB, so that bytes of two such files are never mistaken for one another.
void marked_file(const fs::path& p, std::uint64_t size, const std::string& tag) {
    sparse_file(p, size);
    int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (std::uint64_t at = 0; at < size; at += 1 << 20) {
        std::string mark = tag + std::to_string(at);
        ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(mark.size()));
    }
    ::close(fd);
}

void make_fifo(const fs::path& p) {
    ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0) << p;
}

std::vector<std::string> names_in_listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

Outcome run_command(const Box& box, const std::string& command, const nlohmann::json& args,
                    const Limits& limits) {
    Outcome o;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return o;
    std::string args_text = args.dump();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        ::setenv("XDG_CONFIG_HOME", box.config.c_str(), 1);
        ::signal(SIGXFSZ, SIG_IGN);
        auto limit = [](int which, rlim_t v) {
            rlimit r{v, v};
            if (v != 0 && ::setrlimit(which, &r) != 0) ::_exit(120);
        };
        limit(RLIMIT_AS, limits.address_space);
        limit(RLIMIT_FSIZE, limits.file_size);
        if (limits.as_nobody) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                ::_exit(121);
            }
        }
        limit(RLIMIT_NPROC, limits.processes);
        if (limits.failing_close) {
            ::setenv("LD_PRELOAD", FAIL_CLOSE_SHIM, 1);
            ::setenv("ORVEX_FAIL_CLOSE", limits.failing_close, 1);
        }
        if (!limits.faults.empty()) {
            if (::chdir(box.dir.path.c_str()) != 0) ::_exit(123);
            ::setenv("LD_PRELOAD", FILE_FAULTS_SHIM, 1);
            for (const auto& [name, value] : limits.faults)
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        ::execl(COMMAND_TOOL, COMMAND_TOOL, command.c_str(), args_text.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(122);
    }
    ::close(pipe_fds[1]);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
    o.in_time = true;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
            o.in_time = false;
            ::kill(pid, SIGKILL);
            break;
        }
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        o.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    rusage ru{};
    ::wait4(pid, &o.status, 0, &ru);
    o.max_rss_mb = ru.ru_maxrss / 1024;
    std::istringstream lines(o.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("@answer ", 0) == 0) o.answer = line.substr(8);
        if (line.rfind("@rejected ", 0) == 0) o.answer = "rejected: " + line.substr(10);
        if (line.rfind("@event ", 0) == 0) o.events.push_back(line.substr(7));
        if (line.rfind("@rchar ", 0) == 0) o.read_mb = std::stoull(line.substr(7)) >> 20;
        if (line.rfind("@vmpeak ", 0) == 0) o.vm_peak_mb = std::stoull(line.substr(8)) >> 10;
    }
    fs::path log = box.config / "Velmora" / "orvex-launcher.log";
    if (fs::exists(log)) o.log = parse_records(read_file(log), 0);
    return o;
}

std::string unzip_failure(const std::string& text) {
    return "ERROR Failed extracting scenario file! \n -> " + text;
}

// An archive of our own writer.
void write_ours(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& e) {
    auto w = orvex::zip::Writer::create(file);
    ASSERT_TRUE(w);
    for (const auto& [name, data] : e) {
        ASSERT_TRUE(w->start_file(name));
        ASSERT_TRUE(w->write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
    }
    ASSERT_TRUE(w->finish());
}

// The outside tools accept the archive, and nothing stands after its end record (the bytes of an
// entry that failed half-way).
void expect_only_the_archive(const fs::path& file) {
    expect_tools_accept(file);
    RawArchive raw = read_raw(file);
    EXPECT_EQ(raw.end_offset + 22 + raw.end_comment_len, fs::file_size(file));
}

struct Case {
    const char* label;
    std::function<void(Box&)> make;
    std::function<std::pair<std::string, nlohmann::json>(const Box&)> call;
    std::function<void(const Box&, const Outcome&)> check;
    Limits limits;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

auto unzip_call(bool replace) {
    return [replace](const Box& b) {
        return std::pair<std::string, nlohmann::json>{"unzip_directory", b.unzip_args(replace)};
    };
}
auto zip_call() {
    return [](const Box& b) {
        return std::pair<std::string, nlohmann::json>{"zip_directory", b.zip_args()};
    };
}

// An archive of stored entries with these names; it must be refused before anything is written.
Case refused_names(const char* label, std::vector<std::string> names, std::string reason) {
    return {label,
            [names](Box& b) {
                std::vector<RawSpec> specs;
                for (const auto& n : names) specs.push_back(stored_entry(n, "data of " + n));
                write_file(b.archive, raw_zip(specs));
            },
            unzip_call(true),
            [names, reason](const Box& b, const Outcome& o) {
                ASSERT_FALSE(o.log.empty());
                EXPECT_EQ(o.log.front(), b.unzip_head());
                EXPECT_EQ(o.log.back(), unzip_failure(reason));
                EXPECT_TRUE(tree(b.root).empty()) << ::testing::PrintToString(tree(b.root));
            }};
}

const std::string path_fault = "invalid Zip archive: Invalid file path";

std::vector<Case> cases() {
    std::vector<Case> c;
    // Names whose parts cancel out, or that name a folder the scenario needs.
    c.push_back(refused_names("SaveDataDotDot", {"ScenarioSaveData/..", "Lage.json"}, path_fault));
    c.push_back(refused_names("SaveDataDot", {"Lage.json", "ScenarioSaveData/."}, path_fault));
    c.push_back(refused_names("UndoneFolder", {"Lage.json", "ScenarioSaveData/x/.."}, path_fault));
    // A "." part, or a ".." that undoes the component before it, names the path it resolves to.
    c.push_back(
        {"DotPartsNameThePathsTheyResolveTo",
         [](Box& b) {
             write_file(b.archive, raw_zip({stored_entry("./Lage.json", "s"),
                                            stored_entry("x/../ScenarioSaveData/a.sav", "a")}));
         },
         unzip_call(true),
         [](const Box& b, const Outcome& o) {
             ASSERT_FALSE(o.log.empty());
             EXPECT_EQ(o.log.back(), "INFO Extracting file successfully!");
             EXPECT_EQ(tree(b.root), (std::vector<std::string>{"Lage/", "Lage/Lage.json",
                                                               "Lage/ScenarioSaveData/",
                                                               "Lage/ScenarioSaveData/a.sav"}));
         }});
    c.push_back(refused_names(
        "FileInPlaceOfTheSaveDataFolder", {"Lage.json", "ScenarioSaveData"},
        "invalid Zip archive: a file entry takes the place of a folder: ScenarioSaveData"));

    // Special files at output paths fail at once and stay as they are.
    c.push_back({"FifoAtTheScenarioFile",
                 [](Box& b) {
                     write_ours(b.archive, {{"Lage.json", "s"}, {"ScenarioSaveData/a.sav", "a"}});
                     fs::create_directories(b.root / "Lage");
                     make_fifo(b.root / "Lage" / "Lage.json");
                 },
                 unzip_call(true),
                 [](const Box& b, const Outcome& o) {
                     EXPECT_EQ(o.log, (std::vector<std::string>{
                                          b.unzip_head(), "INFO scenario file: Lage.json",
                                          "INFO save data file: ScenarioSaveData/a.sav",
                                          unzip_failure("not a regular file")}));
                     EXPECT_EQ(tree(b.root), (std::vector<std::string>{"Lage/", "Lage/Lage.json"}));
                     EXPECT_TRUE(fs::is_fifo(fs::symlink_status(b.root / "Lage" / "Lage.json")));
                 }});
    c.push_back({"FifoAtASaveDataFile",
                 [](Box& b) {
                     write_ours(b.archive, {{"Lage.json", "s"}, {"ScenarioSaveData/a.sav", "a"}});
                     fs::create_directories(b.root / "Lage" / "ScenarioSaveData");
                     make_fifo(b.root / "Lage" / "ScenarioSaveData" / "a.sav");
                 },
                 unzip_call(false),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.back(), unzip_failure("not a regular file"));
                     EXPECT_EQ(read_file(b.root / "Lage" / "Lage.json"), "s");
                     EXPECT_TRUE(fs::is_fifo(
                         fs::symlink_status(b.root / "Lage" / "ScenarioSaveData" / "a.sav")));
                 }});
    c.push_back(
        {"FifoAtTheArchive",
         [](Box& b) {
             write_file(b.folder / "Lage.json", "s");
             make_fifo(b.out / "Lage.orvex");
         },
         zip_call(),
         [](const Box& b, const Outcome& o) {
             EXPECT_EQ(o.log, (std::vector<std::string>{b.zip_head(), "ERROR not a regular file"}));
             EXPECT_TRUE(fs::is_fifo(fs::symlink_status(b.out / "Lage.orvex")));
         }});

    // A link where a file is written is replaced by the file; what it points at stays as it is.
    c.push_back({"LinkAtTheArchive",
                 [](Box& b) {
                     write_file(b.folder / "Lage.json", "s");
                     write_file(b.dir / "victim.txt", "mine");
                     fs::create_symlink(b.dir / "victim.txt", b.out / "Lage.orvex");
                 },
                 zip_call(),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.back(), "INFO Creating zip successfully");
                     EXPECT_EQ(read_file(b.dir / "victim.txt"), "mine");
                     EXPECT_FALSE(fs::is_symlink(b.out / "Lage.orvex"));
                     EXPECT_EQ(python_names(b.out / "Lage.orvex"),
                               std::vector<std::string>{"Lage.json"});
                 }});
    c.push_back({"LinksInTheScenarioFolderWhenReplacing",
                 [](Box& b) {
                     write_ours(b.archive, {{"Lage.json", "s"}, {"ScenarioSaveData/a.sav", "a"}});
                     fs::create_directories(b.root / "Lage" / "ScenarioSaveData");
                     write_file(b.dir / "victim.txt", "mine");
                     fs::create_symlink(b.dir / "outside.json", b.root / "Lage" / "Lage.json");
                     fs::create_symlink(b.dir / "victim.txt",
                                        b.root / "Lage" / "ScenarioSaveData" / "a.sav");
                 },
                 unzip_call(true),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.back(), "INFO Extracting file successfully!");
                     EXPECT_FALSE(fs::exists(fs::symlink_status(b.dir / "outside.json")));
                     EXPECT_EQ(read_file(b.dir / "victim.txt"), "mine");
                     for (const char* rel : {"Lage/Lage.json", "Lage/ScenarioSaveData/a.sav"})
                         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(b.root / rel))) << rel;
                     EXPECT_EQ(read_file(b.root / "Lage" / "Lage.json"), "s");
                     EXPECT_EQ(read_file(b.root / "Lage" / "ScenarioSaveData" / "a.sav"), "a");
                 }});

    // A write error that only close() reports (delayed on NFS, a quota) is a failure, on both
    // the unpacked files and the archive.
    c.push_back({"FailedCloseOfAnUnpackedFile",
                 [](Box& b) {
                     write_ours(b.archive, {{"Lage.json", "s"},
                                            {"ScenarioSaveData/a.sav", "a"},
                                            {"ScenarioSaveData/b.sav", "b"}});
                 },
                 unzip_call(true),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.front(), b.unzip_head());
                     EXPECT_EQ(o.log.back(), unzip_failure("Input/output error (os error 5)"));
                     for (const auto& line : o.log)
                         EXPECT_EQ(line.find("successfully"), std::string::npos) << line;
                 },
                 {.failing_close = "a.sav"}});
    c.push_back({"FailedCloseOfTheArchive",
                 [](Box& b) {
                     write_file(b.folder / "Lage.json", "s");
                     write_file(b.saves / "a.sav", "a");
                 },
                 zip_call(),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.front(), b.zip_head());
                     EXPECT_EQ(o.log.back(),
                               "INFO Error while creating zip file: \n -> "
                               "Input/output error (os error 5)");
                 },
                 {.failing_close = "Lage.orvex"}});

    // Entries whose data overlap: a few KiB that would write many MiB.
    c.push_back({"EntriesSharingOneStream",
                 [](Box& b) {
                     std::vector<RawSpec> specs{
                         deflate_entry("Lage.json", std::string(std::size_t{4} << 20, '\0'))};
                     for (int i = 0; i < 40; ++i) {
                         RawSpec copy = specs[0];
                         copy.name = "ScenarioSaveData/copy" + std::to_string(i) + ".sav";
                         copy.shares = 0;
                         specs.push_back(copy);
                     }
                     write_file(b.archive, raw_zip(specs));
                 },
                 unzip_call(true),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.back(),
                               unzip_failure("invalid Zip archive: entries overlap one another"));
                     EXPECT_TRUE(tree(b.root).empty());
                 }});
    c.push_back(
        {"EntryRunningIntoTheCentralDirectory",
         [](Box& b) {
             std::string bytes =
                 raw_zip({stored_entry("Lage.json", "s"), stored_entry("ScenarioSaveData/a", "a")});
             // The last entry's sizes reach 20 bytes into the central directory.
             std::size_t h = bytes.rfind("PK\x01\x02");
             for (std::size_t at : {h + 20, h + 24}) bytes[at] = 21;
             write_file(b.archive, bytes);
         },
         unzip_call(true),
         [](const Box& b, const Outcome& o) {
             ASSERT_FALSE(o.log.empty());
             EXPECT_EQ(
                 o.log.back(),
                 unzip_failure("invalid Zip archive: an entry overlaps the central directory"));
             EXPECT_TRUE(tree(b.root).empty());
         }});

    // A full disk: each entry that does not fit fails on its own line and is left out whole; the
    // archive holds the entries that fit.
    c.push_back(
        {"FullDisk",
         [](Box& b) {
             write_file(b.folder / "Lage.json", sample(1000, 1));
             for (int i = 0; i < 9; ++i)
                 write_file(b.saves / ("s" + std::to_string(i) + ".sav"),
                            sample(100000, 10 + i, false));
         },
         zip_call(),
         [](const Box& b, const Outcome& o) {
             const std::string ok = "INFO Writing to save data file in zip archive successfully";
             const std::string full =
                 "INFO Error while writing to save data file in zip archive: \n -> File too "
                 "large (os error 27)";
             ASSERT_EQ(o.log.size(), 4u + 2 * 9 + 1) << ::testing::PrintToString(o.log);
             std::vector<std::string> packed{"Lage.json"};
             auto listed = names_in_listing(b.saves);
             for (std::size_t i = 0; i < 9; ++i) {
                 EXPECT_EQ(o.log[4 + 2 * i],
                           "INFO Creating save data file in zip archive successfully");
                 // Five entries fit; every later one fails.
                 EXPECT_EQ(o.log[5 + 2 * i], i < 5 ? ok : full) << i;
                 if (i < 5) packed.push_back("ScenarioSaveData/" + listed[i]);
             }
             EXPECT_EQ(o.log.back(), "INFO Creating zip successfully");
             expect_only_the_archive(b.out / "Lage.orvex");
             EXPECT_EQ(python_names(b.out / "Lage.orvex"), packed);
         },
         {.file_size = 520 << 10}});

    // The scenario entry itself does not fit: packing ends there, as for an unreadable scenario
    // file, and never claims success for an archive of save data alone.
    c.push_back({"ScenarioEntryOnAFullDisk",
                 [](Box& b) {
                     write_file(b.folder / "Lage.json", sample(20000, 2, false));
                     for (const char* n : {"a.sav", "b.sav", "c.sav"})
                         write_file(b.saves / n, "6bytes");
                 },
                 zip_call(),
                 [](const Box& b, const Outcome& o) {
                     EXPECT_EQ(o.log,
                               (std::vector<std::string>{
                                   b.zip_head(), b.scenario_path(),
                                   "INFO Creating scenario file in zip archive successfully",
                                   "INFO Error while writing to scenario file in zip archive: "
                                   "\n -> File too large (os error 27)"}));
                     EXPECT_EQ(read_file(b.out / "Lage.orvex"),
                               std::string("PK\x05\x06", 4) + std::string(18, '\0'));
                 },
                 {.file_size = 8 << 10}});
    // A large entry that fails half-way leaves none of its bytes behind.
    c.push_back({"LargeEntryOnAFullDisk",
                 [](Box& b) {
                     write_file(b.folder / "Lage.json", "s");
                     write_file(b.saves / "big.sav", sample(std::size_t{5} << 20, 3, false));
                 },
                 zip_call(),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_EQ(o.log.size(), 7u) << ::testing::PrintToString(o.log);
                     EXPECT_EQ(o.log[5],
                               "INFO Error while writing to save data file in zip archive: \n -> "
                               "File too large (os error 27)");
                     EXPECT_EQ(o.log.back(), "INFO Creating zip successfully");
                     expect_only_the_archive(b.out / "Lage.orvex");
                     EXPECT_EQ(python_names(b.out / "Lage.orvex"),
                               std::vector<std::string>{"Lage.json"});
                 },
                 {.file_size = 2 << 20}});

    // Too few threads or too little memory: the work goes on with what there is, or ends with a
    // log line.
    c.push_back({"ThreadLimitWhilePacking",
                 [](Box& b) {
                     write_file(b.folder / "Lage.json", sample(1000, 1));
                     for (int i = 0; i < 8; ++i)
                         write_file(b.saves / ("s" + std::to_string(i) + ".sav"),
                                    sample(std::size_t{1} << 20, 20 + i));
                 },
                 zip_call(),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.size(), 4u + 2 * 8 + 1);
                     EXPECT_EQ(o.log.back(), "INFO Creating zip successfully");
                     expect_tools_accept(b.out / "Lage.orvex");
                     EXPECT_EQ(python_names(b.out / "Lage.orvex").size(), 9u);
                 },
                 {.processes = 2, .as_nobody = true}});
    c.push_back({"ThreadLimitWhileUnpacking",
                 [](Box& b) {
                     std::vector<std::pair<std::string, std::string>> files{{"Lage.json", "s"}};
                     for (int i = 0; i < 8; ++i)
                         files.push_back({"ScenarioSaveData/s" + std::to_string(i) + ".sav",
                                          sample(std::size_t{1} << 20, 30 + i)});
                     write_ours(b.archive, files);
                 },
                 unzip_call(true),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.back(), "INFO Extracting file successfully!");
                     for (int i = 0; i < 8; ++i) {
                         EXPECT_TRUE(read_file(b.root / "Lage" / "ScenarioSaveData" /
                                               ("s" + std::to_string(i) + ".sav")) ==
                                     sample(std::size_t{1} << 20, 30 + i));
                     }
                 },
                 {.processes = 2, .as_nobody = true}});
    // The archive is read, not mapped: one larger than the address space is unpacked all the
    // same (its entries begin 3 GiB into the file, after a hole).
    c.push_back({"ArchiveLargerThanMemory",
                 [](Box& b) {
                     auto w = orvex::zip::Writer::create(b.archive,
                                                         {.start_offset = std::uint64_t{3} << 30});
                     ASSERT_TRUE(w);
                     for (const char* name : {"Lage.json", "ScenarioSaveData/a.sav"}) {
                         ASSERT_TRUE(w->start_file(name));
                         ASSERT_TRUE(w->write({reinterpret_cast<const std::uint8_t*>(name), 4}));
                     }
                     ASSERT_TRUE(w->finish());
                 },
                 unzip_call(true),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.back(), "INFO Extracting file successfully!");
                     EXPECT_EQ(read_file(b.root / "Lage" / "Lage.json"), "Lage");
                     EXPECT_EQ(read_file(b.root / "Lage" / "ScenarioSaveData" / "a.sav"), "Scen");
                 },
                 {.address_space = rlim_t{2} << 30}});

    // Early ends do not wait for save data that is never packed.
    c.push_back(
        {"MissingScenarioWithLargeSaveData",
         [](Box& b) { sparse_file(b.saves / "big.sav", std::uint64_t{1536} << 20); }, zip_call(),
         [](const Box& b, const Outcome& o) {
             EXPECT_EQ(o.log,
                       (std::vector<std::string>{b.zip_head(), b.scenario_path(),
                                                 "ERROR No such file or directory (os error 2)"}));
             EXPECT_EQ(fs::file_size(b.out / "Lage.orvex"), 22u);
             EXPECT_LT(o.max_rss_mb, 400) << "the save data was read all the same";
         }});
    // Files are read ahead within a budget of bytes, not all at once.
    c.push_back({"ManyLargeSaveFiles",
                 [](Box& b) {
                     write_file(b.folder / "Lage.json", "s");
                     for (int i = 0; i < 8; ++i)
                         sparse_file(b.saves / ("big" + std::to_string(i) + ".sav"),
                                     std::uint64_t{300} << 20);
                 },
                 zip_call(),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.back(), "INFO Creating zip successfully");
                     EXPECT_EQ(python_names(b.out / "Lage.orvex").size(), 9u);
                     EXPECT_LT(o.max_rss_mb, 1000)
                         << "more files read ahead than the budget allows";
                 }});
    // A save file larger than the memory the process may have is packed all the same: it is read
    // and deflated in pieces, and each piece is written as it comes.
    c.push_back({"SaveFileLargerThanTheMemory",
                 [](Box& b) {
                     write_file(b.folder / "Lage.json", "s");
                     sparse_file(b.saves / "big.sav", std::uint64_t{1536} << 20);
                 },
                 zip_call(),
                 [](const Box& b, const Outcome& o) {
                     ASSERT_FALSE(o.log.empty());
                     EXPECT_EQ(o.log.back(), "INFO Creating zip successfully");
                     auto r =
                         run("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                             "i=z.getinfo(\"ScenarioSaveData/big.sav\"); "
                             "sys.exit(0 if i.file_size==1536<<20 and z.testzip() is None "
                             "else 1)' " +
                             quote((b.out / "Lage.orvex").string()));
                     EXPECT_EQ(r.code, 0) << r.output;
                 },
                 // Room for the threads' stacks and arenas, not for the file.
                 {.address_space = rlim_t{1} << 30}});
    // A large stored entry is unpacked in a stream: neither the archive nor the entry is held
    // whole.
    c.push_back(
        {"LargeStoredEntryUnpackedInAStream",
         [](Box& b) {
             const std::uint64_t size = std::uint64_t{1} << 30;
             write_sparse_stored(b.archive, {{"Lage.json", "s"}}, "ScenarioSaveData/big.sav", size);
         },
         unzip_call(true),
         [](const Box& b, const Outcome& o) {
             ASSERT_FALSE(o.log.empty());
             EXPECT_EQ(o.log.back(), "INFO Extracting file successfully!");
             EXPECT_EQ(fs::file_size(b.root / "Lage" / "ScenarioSaveData" / "big.sav"),
                       std::uint64_t{1} << 30);
             EXPECT_LT(o.max_rss_mb, 256) << "the archive or the entry was held whole";
         }});
    // An item that ends the work stops the reading of the files after it that are already under
    // way.
    c.push_back({"UnreadableItemBeforeLargeFiles",
                 [](Box& b) {
                     write_file(b.folder / "Lage.json", "s");
                     for (int i = 0; i < 3; ++i)
                         sparse_file(b.saves / ("big" + std::to_string(i) + ".sav"),
                                     std::uint64_t{85} << 20);
                     make_fifo(b.saves / "pipe.sav");
                     // The FIFO must come first in the listing: trade names until it does.
                     for (int tries = 0; tries < 8; ++tries) {
                         std::string first = names_in_listing(b.saves).front();
                         if (fs::is_fifo(fs::symlink_status(b.saves / first))) return;
                         std::string fifo;
                         for (const auto& n : names_in_listing(b.saves))
                             if (fs::is_fifo(fs::symlink_status(b.saves / n))) fifo = n;
                         fs::rename(b.saves / first, b.saves / "swap");
                         fs::rename(b.saves / fifo, b.saves / first);
                         fs::rename(b.saves / "swap", b.saves / fifo);
                     }
                     FAIL() << "the FIFO never came first in the listing";
                 },
                 zip_call(),
                 [](const Box& b, const Outcome& o) {
                     EXPECT_EQ(o.log,
                               (std::vector<std::string>{
                                   b.zip_head(), b.scenario_path(),
                                   "INFO Creating scenario file in zip archive successfully",
                                   "INFO Writing to scenario file in zip archive successfully",
                                   "ERROR not a regular file"}));
                     EXPECT_LT(o.read_mb, 3 * 85) << "the large files were read to their end";
                 }});
    // An entry beyond 4 GiB closes the archive: the entries after it are never started.
    c.push_back(
        {"EntryBeyondTheLargeFileLimit",
         [](Box& b) {
             write_file(b.folder / "Lage.json", "s");
             sparse_file(b.saves / "huge.sav", (std::uint64_t{9} << 29));
             write_file(b.saves / "a.sav", "a");
             write_file(b.saves / "b.sav", "b");
         },
         zip_call(),
         [](const Box& b, const Outcome& o) {
             std::vector<std::string> want{
                 b.zip_head(), b.scenario_path(),
                 "INFO Creating scenario file in zip archive successfully",
                 "INFO Writing to scenario file in zip archive successfully"};
             bool closed = false;
             for (const auto& name : names_in_listing(b.saves)) {
                 if (closed) {
                     want.push_back(
                         "INFO Error while creating save data file in zip archive: \n -> "
                         "No file has been started");
                     want.push_back(
                         "INFO Error while writing to save data file in zip archive: \n -> "
                         "No file has been started");
                     continue;
                 }
                 want.push_back("INFO Creating save data file in zip archive successfully");
                 if (name == "huge.sav") {
                     want.push_back(
                         "INFO Error while writing to save data file in zip archive: \n -> "
                         "Large file option has not been set");
                     closed = true;
                 } else {
                     want.push_back("INFO Writing to save data file in zip archive successfully");
                 }
             }
             want.push_back("INFO Error while creating zip file: \n -> No file has been started");
             EXPECT_EQ(o.log, want);
             EXPECT_EQ(read_file(b.out / "Lage.orvex").find("PK\x05\x06"), std::string::npos);
         },
         {.address_space = rlim_t{3} << 30}});

    // Files that change while they are read. Each change comes at a fixed point of the work (the
    // shim makes it before a given read or write), so these races run the same way every time.
    // An archive cut short or rewritten in place while a large entry streams out of it: the
    // command ends with the failure line (no signal ends the launcher), and the user's files in
    // the scenario folder stay.
    const std::uint64_t streamed = std::uint64_t{72} << 20;
    auto unpack_while_changed = [streamed](const char* label,
                                           std::vector<std::pair<std::string, std::string>> how) {
        how.insert(how.begin(),
                   {{"ORVEX_FAULT_FILE", "big.sav"}, {"ORVEX_FAULT_PATH", "in.orvex"}});
        return Case{
            label,
            [streamed](Box& b) {
                write_file(b.archive,
                           raw_zip({stored_entry("Lage.json", "s"),
                                    stored_blocks_entry("ScenarioSaveData/big.sav",
                                                        static_cast<std::size_t>(streamed))}));
                write_ours(b.dir / "other.orvex", {{"Lage.json", "another scenario"}});
                fs::create_directories(b.root / "Lage" / "ScenarioSaveData");
                write_file(b.root / "Lage" / "mine.txt", "mine");
                write_file(b.root / "Lage" / "ScenarioSaveData" / "keep.sav", "keep");
            },
            unzip_call(true),
            [](const Box& b, const Outcome& o) {
                ASSERT_FALSE(o.log.empty());
                EXPECT_EQ(o.log.back().rfind(unzip_failure(""), 0), 0u) << o.log.back();
                EXPECT_EQ(read_file(b.root / "Lage" / "mine.txt"), "mine");
                EXPECT_EQ(read_file(b.root / "Lage" / "ScenarioSaveData" / "keep.sav"), "keep");
            },
            {.faults = std::move(how)}};
    };
    // At the first write of the large entry's file.
    c.push_back(unpack_while_changed("ArchiveTruncatedWhileUnpacked",
                                     {{"ORVEX_FAULT", "truncate"}, {"ORVEX_FAULT_SIZE", "4096"}}));
    c.push_back(
        unpack_while_changed("ArchiveRewrittenWhileUnpacked",
                             {{"ORVEX_FAULT", "rewrite"}, {"ORVEX_FAULT_WITH", "other.orvex"}}));
    // A read error of the archive itself (a pulled stick, a share that stopped answering).
    c.push_back(unpack_while_changed("ArchiveUnreadableWhileUnpacked",
                                     {{"ORVEX_FAULT", "eio"},
                                      {"ORVEX_FAULT_FILE", "in.orvex"},
                                      {"ORVEX_FAULT_OFFSET", std::to_string(16 << 20)}}));

    // A save file replaced by rename, or cut short in place, at its first read: the archive holds
    // one whole version of it, or the work ends with a failure; never a blend, never a short
    // entry. The file is larger than what is read ahead, so some of it is read after the change.
    const std::uint64_t large_save = std::uint64_t{160} << 20;
    const std::string changed = "ERROR the file changed while it was read";
    auto packed_so_far = [](const Box& b) {
        return std::vector<std::string>{b.zip_head(), b.scenario_path(),
                                        "INFO Creating scenario file in zip archive successfully",
                                        "INFO Writing to scenario file in zip archive successfully",
                                        "INFO Creating save data file in zip archive successfully"};
    };
    // By rename, or written over in place (a save at the same size).
    for (auto [label, how] : {std::pair{"SaveFileReplacedWhilePacked", "replace"},
                              std::pair{"SaveFileRewrittenWhilePacked", "rewrite"}}) {
        c.push_back(
            {label,
             [large_save](Box& b) {
                 write_file(b.folder / "Lage.json", "s");
                 marked_file(b.saves / "big.sav", large_save, "old");
                 marked_file(b.dir / "old.copy", large_save, "old");
                 marked_file(b.dir / "next.sav", large_save, "new");
                 marked_file(b.dir / "new.copy", large_save, "new");
             },
             zip_call(),
             [](const Box& b, const Outcome& o) {
                 ASSERT_FALSE(o.log.empty());
                 fs::path archive = b.out / "Lage.orvex";
                 if (o.log.back() != "INFO Creating zip successfully") {
                     EXPECT_EQ(o.log.back().rfind("ERROR ", 0), 0u) << o.log.back();
                     EXPECT_EQ(python_names(archive), std::vector<std::string>{"Lage.json"});
                     return;
                 }
                 auto r =
                     run("python3 -c 'import sys,zipfile; "
                         "d=zipfile.ZipFile(sys.argv[1]).read(\"ScenarioSaveData/big.sav\"); "
                         "sys.exit(0 if d in (open(sys.argv[2],\"rb\").read(), "
                         "open(sys.argv[3],\"rb\").read()) else 1)' " +
                         quote(archive.string()) + " " + quote((b.dir / "old.copy").string()) +
                         " " + quote((b.dir / "new.copy").string()));
                 EXPECT_EQ(r.code, 0) << "the entry is no whole version of the file " << r.output;
             },
             {.faults = {{"ORVEX_FAULT", how},
                         {"ORVEX_FAULT_FILE", "big.sav"},
                         {"ORVEX_FAULT_PATH", "Lage/ScenarioSaveData/big.sav"},
                         {"ORVEX_FAULT_WITH", "next.sav"}}}});
    }
    c.push_back({"SaveFileShortenedWhilePacked",
                 [large_save](Box& b) {
                     write_file(b.folder / "Lage.json", "s");
                     marked_file(b.saves / "big.sav", large_save, "old");
                 },
                 zip_call(),
                 [changed, packed_so_far](const Box& b, const Outcome& o) {
                     auto want = packed_so_far(b);
                     want.push_back(changed);
                     EXPECT_EQ(o.log, want);
                     expect_only_the_archive(b.out / "Lage.orvex");
                     EXPECT_EQ(python_names(b.out / "Lage.orvex"),
                               std::vector<std::string>{"Lage.json"});
                 },
                 {.faults = {{"ORVEX_FAULT", "truncate"},
                             {"ORVEX_FAULT_FILE", "big.sav"},
                             {"ORVEX_FAULT_PATH", "Lage/ScenarioSaveData/big.sav"},
                             {"ORVEX_FAULT_SIZE", std::to_string(16 << 20)}}}});
    // A read error half-way through a large save file drops the half-written entry: the archive
    // never holds a truncated save.
    c.push_back({"ReadErrorInsideASaveFile",
                 [](Box& b) {
                     write_file(b.folder / "Lage.json", "s");
                     marked_file(b.saves / "big.sav", std::uint64_t{40} << 20, "old");
                 },
                 zip_call(),
                 [packed_so_far](const Box& b, const Outcome& o) {
                     auto want = packed_so_far(b);
                     want.push_back("ERROR Input/output error (os error 5)");
                     EXPECT_EQ(o.log, want);
                     expect_only_the_archive(b.out / "Lage.orvex");
                     EXPECT_EQ(python_names(b.out / "Lage.orvex"),
                               std::vector<std::string>{"Lage.json"});
                 },
                 {.faults = {{"ORVEX_FAULT", "eio"},
                             {"ORVEX_FAULT_FILE", "big.sav"},
                             {"ORVEX_FAULT_OFFSET", std::to_string(20 << 20)}}}});
    return c;
}

class CommandFaults : public ::testing::TestWithParam<Case> {};

TEST_P(CommandFaults, EndsInTimeWithTheAnswerNullAndLosesNothing) {
    const Case& c = GetParam();
    Box box;
    c.make(box);
    auto [command, args] = c.call(box);
    Outcome o = run_command(box, command, args, c.limits);
    ASSERT_TRUE(o.in_time && WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << describe(o);
    EXPECT_EQ(o.answer, "null") << describe(o);
    EXPECT_TRUE(o.events.empty());
    c.check(box, o);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandFaults, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.label); });

// Memory can run out at any point of packing or unpacking a large file (reading it, deflating
// its pieces or inflating entries on several threads, writing): under each address-space limit
// around what the work needs, the command ends normally, answers null and either does its work
// or logs why it did not.
TEST(CommandFaults, EveryAddressSpaceLimitEndsInOrder) {
    struct Row {
        const char* command;
        const char* success;
    } rows[] = {{"zip_directory", "INFO Creating zip successfully"},
                {"unzip_directory", "INFO Extracting file successfully!"}};
    Box box;
    write_file(box.folder / "Lage.json", sample(3000, 4));
    sparse_file(box.saves / "big.sav", std::uint64_t{40} << 20);
    write_file(box.saves / "small.sav", sample(5000, 5));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        bool zip = std::string(row.command) == "zip_directory";
        auto args = zip ? box.zip_args() : box.unzip_args(true);
        Outcome free_run = run_command(box, row.command, args, {});
        ASSERT_EQ(free_run.log.back(), row.success) << describe(free_run);
        ASSERT_GT(free_run.vm_peak_mb, 40u) << describe(free_run);
        // The whole archive to unpack (the limited runs may leave a shorter one).
        if (zip) fs::copy_file(box.out / "Lage.orvex", box.archive);
        std::set<std::string> endings;
        // From too little to start the work at all up to all the work ever asked for.
        for (std::uint64_t mb = 40; mb <= free_run.vm_peak_mb + 4; mb += 16) {
            SCOPED_TRACE(std::to_string(mb) + " MiB");
            Outcome o = run_command(box, row.command, args, {.address_space = mb << 20});
            ASSERT_TRUE(o.in_time && WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0)
                << describe(o);
            EXPECT_EQ(o.answer, "null");
            ASSERT_FALSE(o.log.empty()) << describe(o);
            const std::string& last = o.log.back();
            endings.insert(last);
            if (last != row.success) {
                EXPECT_NE(last.find("Cannot allocate memory (os error 12)"), std::string::npos)
                    << last;
            } else if (zip) {
                // Every byte: a piece lost to the limit must not leave a shorter entry behind a
                // success line.
                EXPECT_EQ(python_names(box.out / "Lage.orvex").size(), 3u);
                auto r =
                    run("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                        "sys.exit(0 if z.read(\"ScenarioSaveData/big.sav\")==bytes(40<<20) "
                        "and z.read(\"ScenarioSaveData/small.sav\")==open(sys.argv[2],"
                        "\"rb\").read() else 1)' " +
                        quote((box.out / "Lage.orvex").string()) + " " +
                        quote((box.saves / "small.sav").string()));
                EXPECT_EQ(r.code, 0) << r.output;
            } else {
                EXPECT_TRUE(read_file(box.root / "Lage" / "ScenarioSaveData" / "big.sav") ==
                            std::string(std::size_t{40} << 20, '\0'));
                EXPECT_EQ(read_file(box.root / "Lage" / "ScenarioSaveData" / "small.sav"),
                          sample(5000, 5));
            }
        }
        // The range reaches from running out to having enough.
        EXPECT_GE(endings.size(), 2u) << ::testing::PrintToString(endings);
    }
}

}  // namespace
}  // namespace ziptest
