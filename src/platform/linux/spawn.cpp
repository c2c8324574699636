/*
 * Starts child programs with posix_spawn and reaps them. start builds an argv whose first entry is
 * the program path, has the child close descriptors from 3 up, reset its signal mask and every
 * handler, and open a new session. spawn_detached reaps on a detached thread; spawn_and_wait reaps
 * on the caller's thread.
 */
#include "platform/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

#include "platform/os_error.hpp"

extern char** environ;

namespace orvex::platform {

namespace {

SpawnResult start(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // The strings own the bytes argv points into, so they must live until posix_spawn returns.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program.string());
    for (const auto& a : args) storage.push_back(a);
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Resets every signal to its default in the child, so a signal our process ignores stays
    // ignored only here.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: no PATH search, so the program must be given as a path.
    int rc = ::posix_spawn(&pid, storage[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) return unexpected(os_error_text(rc));
    return std::int64_t{pid};
}

int wait_for(pid_t pid) {
    int status = 0;
    // A signal that interrupts the wait retries it; any other failure gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

SpawnResult spawn_detached(const std::filesystem::path& program,
                           const std::vector<std::string>& args) {
    SpawnResult r = start(program, args);
    if (r) {
        pid_t pid = static_cast<pid_t>(*r);
        try {
            std::thread([pid] { wait_for(pid); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the child still runs; it stays a zombie after it ends, which
            // the process list does not count as running.
        }
    }
    return r;
}

int spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
    SpawnResult r = start(program, args);
    if (!r) return -1;
    return wait_for(static_cast<pid_t>(*r));
}

void kill_process(std::uint64_t pid) {
    // kill(0) and kill(-1) would hit our own group or every process.
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace orvex::platform
