// The product's processes: started through the one spawn facility, asked for, ended.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <functional>
#include <future>
#include <thread>

#include "main/launcher.hpp"
#include "platform/process_list.hpp"
#include "support/command_calls.hpp"

namespace command_test {
namespace {

const std::string product = ORVEX_TEST_PRODUCT;
const std::string driver = ORVEX_TEST_DRIVER;
const std::string token = "eyJhbGciOiJIUzI1NiJ9.secret-token-4711";
const std::string os_target = "app::os_operations::os_operations";

LogMessage os_info(const std::string& t) {
    return {os_target, "INFO", t};
}
LogMessage os_error(const std::string& t) {
    return {os_target, "ERROR", t};
}

std::string status_field(pid_t pid, const std::string& key) {
    std::istringstream in(
        orvex::test_support::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return trimmed(line.substr(key.size() + 2));
    }
    return {};
}

std::vector<std::string> open_descriptors(pid_t pid) {
    std::vector<std::string> fds;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.push_back(e.path().filename());
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Ends a process this test started, also when an assertion left the test early.
struct EndAtScopeExit {
    pid_t pid;
    ~EndAtScopeExit() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

// Waits until the process has ended (a pidfd turns readable when it exits).
bool wait_gone(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    bool ended = ::poll(&p, 1, 20000) == 1;
    ::close(fd);
    return ended;
}

TEST(Processes, StartCheckTerminate) {
    config_home();
    // What the launcher holds must not reach the product: a stray descriptor without close-on-exec,
    // an ignored SIGPIPE and a blocked SIGUSR1.
    int stray = ::open("/dev/null", O_RDONLY);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    struct sigaction ignore = {}, old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    // The product tells through this FIFO what it received, once it runs.
    TempDir tmp;
    fs::path fifo = tmp.path / "ready";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int ready_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ready_fd, 0);
    ::setenv("ORVEX_TEST_READY", fifo.c_str(), 1);

    FakeApp app;
    LogCursor log;
    auto started =
        call(app, "start_orvex_instance", {{"path", product}, {"args", {"-userToken", token}}});
    ::unsetenv("ORVEX_TEST_READY");
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(stray);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(started.value.is_number_unsigned()) << started.value;
    auto pid = started.value.get<std::uint32_t>();
    ASSERT_GT(pid, 0u);
    EndAtScopeExit product_process{static_cast<pid_t>(pid)};

    std::string received = read_fifo(ready_fd);
    EXPECT_EQ(received, product + "\n-userToken\n" + token + "\n");
    EXPECT_EQ(open_descriptors(pid), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(::getsid(pid), pid) << "the product leads a session of its own";
    EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
    // glibc's spawn leaves its own two internal signals (32 and 33) ignored; 1 to 31 are reset.
    EXPECT_EQ(std::stoull(status_field(pid, "SigIgn"), nullptr, 16) & 0x7fffffffull, 0u)
        << status_field(pid, "SigIgn");

    EXPECT_EQ(call(app, "check_pid", {{"requestPid", pid}}).value, true);
    EXPECT_TRUE(call(app, "terminate_pid", {{"requestPid", pid}}).value.is_null());
    ASSERT_TRUE(wait_gone(pid));
    product_process.pid = 0;  // gone: its id may belong to another process soon
    EXPECT_EQ(call(app, "check_pid", {{"requestPid", pid}}).value, false);

    std::string id = std::to_string(pid);
    std::vector<LogMessage> expected = {
        os_info("args for orvex startup call " + product + " -userToken"),
        os_info("Started Orvex successfully"),
        os_info("Started Orvex: " + id),
        os_info("Check if PID: " + id + " exists."),
        os_info("Terminate PID: " + id + " exists."),
        os_info("Check if PID: " + id + " exists."),
    };
    EXPECT_EQ(log.messages(), expected);
    EXPECT_EQ(log.raw().find("secret-token"), std::string::npos) << "the token reached the log";
}

TEST(Processes, AFailedStartAnswersZero) {
    config_home();
    TempDir tmp;
    write_file(tmp.path / "notes.txt", "not a program");
    fs::permissions(tmp.path / "notes.txt", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {(tmp.path / "missing" / "Orvex.exe").string(), "No such file or directory (os error 2)"},
        {(tmp.path / "notes.txt").string(), "Permission denied (os error 13)"},
        {tmp.path.string(), "Permission denied (os error 13)"},
    };
    FakeApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCursor log;
        auto r =
            call(app, "start_orvex_instance", {{"path", c.path}, {"args", {"-userToken", token}}});
        EXPECT_EQ(r.value, 0);
        std::vector<LogMessage> expected = {
            os_info("args for orvex startup call " + c.path + " -userToken"),
            os_error("Error while starting Orvex : " + c.error),
            os_info("Started Orvex: 0"),
        };
        EXPECT_EQ(log.messages(), expected);
        EXPECT_EQ(log.raw().find("secret-token"), std::string::npos);
    }
}

TEST(Processes, ArgsThatAreNoPairStartNothing) {
    config_home();
    FakeApp app;
    LogCursor log;
    for (auto args : {nlohmann::json{"-userToken"}, nlohmann::json{"-userToken", token, "x"},
                      nlohmann::json{1, 2}}) {
        auto r = call(app, "start_orvex_instance", {{"path", product}, {"args", args}});
        EXPECT_TRUE(r.error) << args;
    }
    EXPECT_EQ(log.raw(), "");
}

TEST(Processes, AZombieIsNotRunning) {
    config_home();
    FakeApp app;
    pid_t forked = ::fork();
    if (forked == 0) ::_exit(0);
    auto child = static_cast<std::uint32_t>(forked);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, forked, &info, WEXITED | WNOWAIT), 0);  // ended, not yet reaped
    EXPECT_EQ(status_field(forked, "State").substr(0, 1), "Z");
    EXPECT_EQ(call(app, "check_pid", {{"requestPid", child}}).value, false);
    EXPECT_EQ(call(app, "check_pid", {{"requestPid", std::uint32_t(::getpid())}}).value, true);
    ::waitpid(forked, nullptr, 0);
    EXPECT_EQ(call(app, "check_pid", {{"requestPid", child}}).value, false);
}

// A thread's id has a /proc entry of its own (hidden from the listing): it is no process.
TEST(Processes, AThreadIdIsNoProcess) {
    config_home();
    FakeApp app;
    std::promise<pid_t> tid;
    std::promise<void> done;
    std::thread worker([&] {
        tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        done.get_future().wait();
    });
    pid_t thread_id = tid.get_future().get();
    ASSERT_TRUE(fs::exists("/proc/" + std::to_string(thread_id) + "/stat"));
    EXPECT_EQ(call(app, "check_pid", {{"requestPid", std::uint32_t(thread_id)}}).value, false);
    EXPECT_EQ(call(app, "check_pid", {{"requestPid", std::uint32_t(::getpid())}}).value, true);
    done.set_value();
    worker.join();
}

// A running launcher whose file an update removed or replaced still counts by its name (its
// /proc/PID/exe then ends in " (deleted)"); a file that is really named so counts by that name.
TEST(Processes, AProcessWhoseFileWasReplacedOrRemovedCountsByItsName) {
    TempDir tmp;
    const std::string name = "orvex-probe-" + std::to_string(::getpid()) + ".exe";
    const fs::path exe = tmp.path / name;
    struct Case {
        std::string how;
        std::function<void()> change;
        std::string started_as;  // the file the process runs from; empty: `name`
    };
    const std::vector<Case> cases = {
        {"removed", [&] { fs::remove(exe); }},
        {"removed, then copied again",
         [&] {
             fs::remove(exe);
             fs::copy_file(product, exe);
         }},
        {"moved over",
         [&] {
             fs::copy_file(product, tmp.path / "new");
             fs::rename(tmp.path / "new", exe);
         }},
        {"named so", [] {}, name + " (deleted)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string started_as = c.started_as.empty() ? name : c.started_as;
        fs::path file = tmp.path / started_as;
        fs::copy_file(product, file, fs::copy_options::overwrite_existing);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(file.c_str(), file.c_str(), nullptr);
            ::_exit(127);
        }
        EndAtScopeExit running{pid};
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            if (fs::read_symlink(link, ec) == file) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(fs::read_symlink(link), file);
        c.change();
        if (started_as == name) {
            EXPECT_EQ(orvex::platform::processes_named(name), std::vector<std::int64_t>{pid});
        } else {
            EXPECT_EQ(orvex::platform::processes_named(name), std::vector<std::int64_t>{});
            EXPECT_EQ(orvex::platform::processes_named(started_as), std::vector<std::int64_t>{pid});
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        running.pid = 0;
        fs::remove(file);
        fs::remove(exe);
    }
}

// The single-instance count, with copies of the product stand-in under the counted name and its
// near misses: another case, another ending that keeps the first 15 bytes (all that
// /proc/PID/comm holds), a longer name. A name of this test's own keeps other runs out.
TEST(SingleInstance, CountsTheCopiesOfExactlyThatName) {
    EXPECT_EQ(orvex::main::launcher_exe_name, "Orvex Launcher.exe");
    TempDir tmp;
    const std::string name = "Orvex Launcher " + std::to_string(::getpid()) + ".exe";
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    struct EndAll {
        std::vector<pid_t> pids;
        ~EndAll() {
            for (pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } running;
    // Starts a copy named `file` in a folder of its own; its pid once it runs from that file.
    auto start = [&](const std::string& file) {
        fs::path dir = tmp.path / std::to_string(running.pids.size());
        fs::create_directories(dir);
        fs::copy_file(product, dir / file);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl((dir / file).c_str(), file.c_str(), nullptr);
            ::_exit(127);
        }
        running.pids.push_back(pid);
        std::string link = "/proc/" + std::to_string(pid) + "/exe";
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            if (fs::read_symlink(link, ec) == dir / file) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(fs::read_symlink(link), dir / file);
        return pid;
    };
    auto counted = [&](std::vector<pid_t> pids) {
        testing::internal::CaptureStdout();
        bool answer = orvex::main::check_already_running(name);
        std::istringstream out(testing::internal::GetCapturedStdout());
        std::vector<pid_t> found;
        for (std::string line; std::getline(out, line);) {
            EXPECT_EQ(line.rfind("found process ", 0), 0u) << line;
            found.push_back(std::atoi(line.c_str() + 14));
        }
        std::sort(found.begin(), found.end());
        std::sort(pids.begin(), pids.end());
        EXPECT_EQ(found, pids);
        return answer;
    };
    EXPECT_FALSE(counted({}));
    pid_t first = start(name);
    for (const std::string& miss : {lower, name.substr(0, name.size() - 1) + "x", name + ".old",
                                    name.substr(0, name.size() - 4)}) {
        start(miss);
    }
    EXPECT_FALSE(counted({first})) << "one copy is the launcher itself";
    pid_t second = start(name);
    EXPECT_TRUE(counted({first, second}));
    pid_t third = start(name);
    EXPECT_TRUE(counted({first, second, third}));
}

// The product keeps running when the launcher ends, also by a Ctrl-C to its process group.
TEST(Processes, TheProductOutlivesTheLauncher) {
    config_home();
    // Orphans come to this process, which ends them after the check.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    FakeApp app;
    for (std::string how : {"exit", "sigint"}) {
        SCOPED_TRACE(how);
        auto ran = run({driver, "start", product, token, how});
        if (how == "exit") {
            EXPECT_TRUE(ran.exited_with(0));
        } else {
            EXPECT_TRUE(WIFSIGNALED(ran.status) && WTERMSIG(ran.status) == SIGINT) << ran.status;
        }
        pid_t pid = std::atoi(ran.out.c_str());
        ASSERT_GT(pid, 0) << ran.out;
        EndAtScopeExit product_process{pid};
        EXPECT_EQ(call(app, "check_pid", {{"requestPid", std::uint32_t(pid)}}).value, true);
        EXPECT_EQ(status_field(pid, "PPid"), std::to_string(::getpid())) << "the launcher is gone";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        product_process.pid = 0;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// kill(0) or kill(-1) would end the caller's group or every process the caller may signal. The
// driver runs under an otherwise unused uid, so even a broken guard could only hit itself.
TEST(Processes, TerminateOfZeroAndIdsAboveIntMaxHarmsNothing) {
    auto ran =
        run({"setpriv", "--reuid=64123", "--regid=64123", "--clear-groups", driver, "guards"});
    EXPECT_TRUE(ran.exited_with(0)) << ran.status;
    EXPECT_EQ(trimmed(ran.out), "sentinel alive");
}

}  // namespace
}  // namespace command_test
