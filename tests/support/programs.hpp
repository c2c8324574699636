// Outside programs run with their output captured (openssl, gio, the test's own stand-ins).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace orvex::test_support {

struct Ran {
    int status = -1;  // as waitpid gives it
    std::string out;
    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs a program (searched in PATH) in a process group of its own and waits for it. Its standard
// output goes to an anonymous file, read once it has ended: a process it leaves behind may keep
// that output open.
inline Ran run(const std::vector<std::string>& argv, const std::string& input = "") {
    int out = ::memfd_create("run-output", MFD_CLOEXEC);
    int in[2];
    if (out < 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("run: no descriptors");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    Ran r;
    if (rc == 0) {
        // Inputs here are small: they fit the pipe before the program reads them.
        std::size_t written = 0;
        while (written < input.size()) {
            ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    }
    ::close(in[1]);
    if (rc == 0) {
        while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
        }
        char buf[4096];
        for (ssize_t n, at = 0; (n = ::pread(out, buf, sizeof buf, at)) > 0; at += n) {
            r.out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(out);
    return r;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace orvex::test_support
