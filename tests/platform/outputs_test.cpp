// The launcher's two outputs at start, each case in a forked child (the logger is installed once a
// process, and the cases close descriptors, drop the uid or block standard output; this program's
// own process never installs one): standard streams as a user's shell hands them over, what may
// stand in the log file's place, and the order of the outputs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "logging/logging.hpp"
#include "platform/std_streams.hpp"
#include "support/files.hpp"

namespace {
namespace fs = std::filesystem;
using orvex::test_support::read_file;
using orvex::test_support::TempDir;

struct Child {
    int status = -1;     // as waitpid gives it
    std::string report;  // what the child wrote to its report descriptor
    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

void put(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Runs `body` in a forked child that ends with its answer, or by SIGALRM after 10 s. The child's
// report descriptor stands above the standard ones, which the body may close.
Child in_child(const std::function<int(int report)>& body) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int report = ::fcntl(p[1], F_DUPFD_CLOEXEC, 10);
        ::close(p[0]);
        ::close(p[1]);
        ::alarm(10);
        ::_exit(body(report));
    }
    ::close(p[1]);
    Child c;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
        c.report.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    ::waitpid(pid, &c.status, 0);
    return c;
}

std::string describe(const Child& c) {
    return "status " + std::to_string(c.status) +
           (WIFSIGNALED(c.status) ? " (signal " + std::to_string(WTERMSIG(c.status)) + ")" : "") +
           ", report: " + c.report;
}

std::string link_of(int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The roaming folder of a child: XDG_CONFIG_HOME, with the log folder in it, both open to others.
struct Roaming {
    TempDir dir{"orvex-outputs-"};
    fs::path velmora = dir.path / "Velmora";
    fs::path log = velmora / "orvex-launcher.log";
    Roaming() {
        fs::create_directories(velmora);
        for (const auto& p : {dir.path, velmora}) {
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        }
        ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
    }
};

}  // namespace

// Descriptors 0 to 2 closed at start: each gets /dev/null, so the log file opened after them is
// no standard stream (in the place of standard output it would get every line twice).
TEST(StandardStreams, ClosedOnesGetDevNullAndTheLogItsOwnDescriptor) {
    for (std::vector<int> closed : {std::vector<int>{1}, {0, 1, 2}, {2}}) {
        Roaming roaming;
        std::string which;
        for (int fd : closed) which += std::to_string(fd);
        SCOPED_TRACE("closed: " + which);
        Child c = in_child([&](int report) {
            for (int fd : closed) ::close(fd);
            orvex::platform::prepare_standard_streams();
            if (auto err = orvex::logging::setup_logger(); !err)
                put(report, "set-up: " + err.error() + "\n");
            orvex::logging::info(orvex::logging::target::app, "one line");
            for (int fd : closed) {
                int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
                put(report, std::to_string(fd) + " " + link_of(fd) +
                                (mode == O_RDONLY ? " r" : " w") + "\n");
            }
            return 0;
        });
        ASSERT_TRUE(c.exited_with(0)) << describe(c);
        std::string expected;
        for (int fd : closed)
            expected += std::to_string(fd) + " /dev/null" + (fd == 0 ? " r\n" : " w\n");
        EXPECT_EQ(c.report, expected);
        EXPECT_EQ(count(read_file(roaming.log), "[app][INFO] one line\n"), 1u);
    }
}

// As `"Orvex Launcher.exe" | head -n 0`: standard output's reader is gone before the first line.
// Each write there fails on its own; the launcher goes on and so does its log file.
TEST(StandardStreams, AReaderThatLeftEndsNothing) {
    Roaming roaming;
    Child c = in_child([&](int report) {
        ::signal(SIGPIPE, SIG_DFL);  // as a shell hands it over
        int p[2];
        if (::pipe(p) != 0) return 3;
        ::close(p[0]);
        ::dup2(p[1], 1);
        ::close(p[1]);
        orvex::platform::prepare_standard_streams();
        if (auto err = orvex::logging::setup_logger(); !err)
            put(report, "set-up: " + err.error() + "\n");
        orvex::logging::info(orvex::logging::target::app, "first");
        orvex::logging::warn(orvex::logging::target::app, "second");
        put(report, "went on\n");
        return 0;
    });
    ASSERT_TRUE(c.exited_with(0)) << describe(c);
    EXPECT_EQ(c.report, "went on\n");
    std::string file = read_file(roaming.log);
    EXPECT_EQ(count(file, "[app][INFO] first\n"), 1u) << file;
    EXPECT_EQ(count(file, "[app][WARN] second\n"), 1u) << file;
}

// What stands in the log file's place and may not be taken: the set-up fails with its reason,
// at once, and leaves it as it was. The unprivileged rows (uid 65534 below a log folder of root's)
// cannot delete it; as root, a folder is not deleted either.
TEST(LogFile, OnlyARegularFileIsDeletedOrOpened) {
    struct Case {
        const char* what;
        bool as_root;
        std::function<void(const fs::path&)> make;
        std::string reason;
        std::function<bool(const fs::file_status&)> still_there;
    };
    const std::vector<Case> cases = {
        {"a folder (as root)", true, [](const fs::path& f) { fs::create_directory(f); },
         "Is a directory (os error 21)",
         [](const fs::file_status& s) { return fs::is_directory(s); }},
        {"a FIFO that nobody reads", false,
         [](const fs::path& f) {
             ::mkfifo(f.c_str(), 0600);
             fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_write | fs::perms::others_write);
         },
         "No such device or address (os error 6)",
         [](const fs::file_status& s) { return fs::is_fifo(s); }},
        {"a link to a device", false, [](const fs::path& f) { fs::create_symlink("/dev/null", f); },
         "not a regular file", [](const fs::file_status& s) { return fs::is_symlink(s); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Roaming roaming;
        c.make(roaming.log);
        Child child = in_child([&](int report) {
            int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, 1);  // "setup logger..."
            if (!c.as_root &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                 ::setresuid(65534, 65534, 65534) != 0)) {
                return 3;
            }
            auto err = orvex::logging::setup_logger();
            orvex::logging::info(orvex::logging::target::app, "a line");
            put(report, err ? std::string("success") : err.error());
            return 0;
        });
        ASSERT_TRUE(child.exited_with(0)) << describe(child);
        EXPECT_EQ(child.report,
                  "Failed opening file " + roaming.log.string() + " for writing: " + c.reason);
        EXPECT_TRUE(c.still_there(fs::symlink_status(roaming.log)));
    }
}

// Each record goes to standard output first, then to the log file: while a full pipe holds the
// standard output's write, the file has not got the line yet.
TEST(LoggerOutputs, StandardOutputBeforeTheLogFile) {
    Roaming roaming;
    Child c = in_child([&](int report) {
        int p[2];
        if (::pipe(p) != 0) return 3;
        ::dup2(p[1], 1);
        if (auto err = orvex::logging::setup_logger(); !err) {
            put(report, "set-up: " + err.error());
            return 4;
        }
        // Fill the pipe to the last byte, then let its writes wait again.
        ::fcntl(p[1], F_SETPIPE_SZ, 4096);
        ::fcntl(1, F_SETFL, O_NONBLOCK);
        while (::write(1, "x", 1) == 1) {
        }
        ::fcntl(1, F_SETFL, 0);

        std::atomic<long> tid{0};
        std::thread logging([&] {
            tid = ::syscall(SYS_gettid);
            orvex::logging::info(orvex::logging::target::app, "the line");
        });
        // Until that thread waits in its write to standard output (system call 1, descriptor 1).
        while (tid == 0) std::this_thread::yield();
        const fs::path syscall_file = "/proc/self/task/" + std::to_string(tid.load()) + "/syscall";
        bool waits = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!waits && std::chrono::steady_clock::now() < deadline) {
            waits = read_file(syscall_file).rfind("1 0x1 ", 0) == 0;
            if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        bool in_file_early = read_file(roaming.log).find("the line") != std::string::npos;
        char buf[8192];  // more than the pipe holds: one read makes room for the line
        if (::read(p[0], buf, sizeof buf) <= 0) return 5;
        logging.join();
        put(report, std::string(waits ? "waited on standard output" : "never waited") +
                        (in_file_early ? ", the file had it" : ", the file had not") + "\n");
        return 0;
    });
    ASSERT_TRUE(c.exited_with(0)) << describe(c);
    EXPECT_EQ(c.report, "waited on standard output, the file had not\n");
    EXPECT_EQ(count(read_file(roaming.log), "[app][INFO] the line\n"), 1u);
}
