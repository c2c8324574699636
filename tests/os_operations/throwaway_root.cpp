// Runs a program in a throw-away root: a user and mount namespace of its own whose "/" is a fresh
// tmpfs holding a copy of LAYOUT (links kept as links) and, in /.run, the program with the
// libraries it loads. The machine's own file system is detached from there: nothing the program
// does can reach it.
//   throwaway_root LAYOUT PROGRAM [ARGS...]
// The program runs with the environment given. When it has ended, the line "left in the root:"
// and every path then in the root (outside /.run) follow on standard output, one a line, sorted.
// Exit status: the program's; 90 when no such namespace can be had here, 91 when setting the root
// up failed otherwise (with the reason on standard output).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int status, const std::string& what) {
    std::printf("throwaway_root: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stdout);
    std::exit(status);
}

// The files the dynamic loader maps for `program`: the loader itself first.
std::vector<fs::path> libraries_of(const fs::path& program) {
    std::string command = "ldd '" + program.string() + "'";
    FILE* ldd = ::popen(command.c_str(), "r");
    if (!ldd) fail(91, "ldd");
    std::vector<fs::path> libs;
    char line[4096];
    while (std::fgets(line, sizeof line, ldd)) {
        std::istringstream words(line);
        std::string first, arrow, target;
        words >> first >> arrow >> target;
        if (arrow == "=>" && target.starts_with("/")) {
            libs.emplace_back(target);
        } else if (first.starts_with("/")) {
            libs.insert(libs.begin(), first);  // the loader
        }
    }
    if (::pclose(ldd) != 0 || libs.empty() || !libs.front().filename().string().starts_with("ld"))
        fail(91, "no loader found for " + program.string());
    return libs;
}

void write_proc(const char* file, const std::string& text) {
    int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail(90, file);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: throwaway_root LAYOUT PROGRAM [ARGS...]\n");
        return 64;
    }
    const fs::path layout = fs::absolute(argv[1]), program = fs::absolute(argv[2]);
    const std::vector<fs::path> libs = libraries_of(program);
    const fs::path mount_point = layout.string() + ".root";
    fs::create_directories(mount_point);

    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail(90, "a user and mount namespace");
    write_proc("/proc/self/setgroups", "deny");
    write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail(90, "private mounts");
    if (::mount("throwaway", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        fail(90, "a tmpfs");

    try {
        fs::copy(layout, mount_point,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directory(mount_point / ".run");
        fs::copy_file(program, mount_point / ".run" / program.filename());
        for (const fs::path& lib : libs) {
            fs::path to = mount_point / ".run" / lib.filename();
            if (!fs::exists(to)) fs::copy_file(lib, to);  // follows links: the library itself
        }
    } catch (const fs::filesystem_error& e) {
        std::printf("throwaway_root: %s\n", e.what());
        return 91;
    }

    // The tmpfs becomes "/", and the machine's root is detached from this namespace.
    if (::chdir(mount_point.c_str()) != 0 || ::mkdir(".old", 0700) != 0 ||
        ::syscall(SYS_pivot_root, ".", ".old") != 0 || ::chdir("/") != 0 ||
        ::umount2("/.old", MNT_DETACH) != 0 || ::rmdir("/.old") != 0)
        fail(91, "entering the root");

    const std::string loader = "/.run/" + libs.front().filename().string();
    const std::string inside = "/.run/" + program.filename().string();
    std::vector<std::string> args = {loader, "--library-path", "/.run", inside};
    for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> exec_args;
    for (auto& a : args) exec_args.push_back(a.data());
    exec_args.push_back(nullptr);
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) fail(91, "fork");
    if (child == 0) {
        ::execv(loader.c_str(), exec_args.data());
        fail(91, "exec " + inside);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    std::set<std::string> left;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator("/", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path() == "/.run") {
            it.disable_recursion_pending();
            continue;
        }
        left.insert(it->path().string());
    }
    std::printf("left in the root:\n");
    for (const auto& p : left) std::printf("%s\n", p.c_str());
    std::fflush(stdout);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
