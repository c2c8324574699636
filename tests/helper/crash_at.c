// Preloaded into the web helper: counts the calls that change the file system (folders made,
// files created, renames, removals) below the folders named in ORVEX_CRASH_ROOTS (separated by
// ':'), and ends the helper with SIGKILL right before the call numbered ORVEX_CRASH_AT. With
// ORVEX_CRASH_TRACE every counted call is appended to that file as "<number> <call> <path>".
// With ORVEX_CRASH_ARM, counting starts once that path exists. With ORVEX_HOLD_CALL,
// ORVEX_HOLD_PATH and ORVEX_HOLD_UNTIL, every call of that name on a path that holds
// ORVEX_HOLD_PATH waits until the file ORVEX_HOLD_UNTIL exists, wherever it is (a test holds a
// background removal so).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Shared by every wrapper and counted atomically because the helper may change files from several
// threads; it counts only calls below the roots after arming, so call numbers start at 1 and match
// the trace.
static atomic_long calls;

// Finds the next definition of the symbol after this library (normally the C library's), so each
// wrapper passes the call on instead of calling itself.
#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

// Builds the path as text without normalising it: an absolute path stays as is, a path relative to
// the current folder is joined to getcwd, and any other folder descriptor is resolved through its
// /proc/self/fd link. For example, a descriptor linked to /tmp/x with path "y" gives "/tmp/x/y".
static void full_path(int dir_fd, const char* path, char* out, size_t size) {
    if (path[0] == '/' || dir_fd == AT_FDCWD) {
        if (path[0] == '/') {
            snprintf(out, size, "%s", path);
        } else {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
            snprintf(out, size, "%s/%s", cwd, path);
        }
        return;
    }
    char link[64], dir[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
    ssize_t n = readlink(link, dir, sizeof dir - 1);
    // readlink does not end the text with a zero, and on failure n is -1, which leaves the folder
    // empty so the result starts with '/'.
    dir[n > 0 ? n : 0] = '\0';
    snprintf(out, size, "%s/%s", dir, path);
}

// Matches whole path components only: root "/a/b" takes "/a/b" and "/a/b/c" but not "/a/bc". Empty
// entries such as in "x::y" are skipped, and without the variable nothing is counted.
static int below_roots(const char* path) {
    const char* roots = getenv("ORVEX_CRASH_ROOTS");
    if (!roots) return 0;
    while (*roots) {
        const char* end = strchr(roots, ':');
        size_t len = end ? (size_t)(end - roots) : strlen(roots);
        if (len > 0 && strncmp(path, roots, len) == 0 && (path[len] == '/' || path[len] == '\0'))
            return 1;
        if (!end) break;
        roots = end + 1;
    }
    return 0;
}

// Runs before the root check, so a hold applies to any path whose text contains ORVEX_HOLD_PATH,
// checking for the release file every 10 ms.
static void hold(const char* call, const char* full) {
    const char* name = getenv("ORVEX_HOLD_CALL");
    const char* part = getenv("ORVEX_HOLD_PATH");
    const char* until = getenv("ORVEX_HOLD_UNTIL");
    if (!name || !part || !until || strcmp(name, call) != 0 || !strstr(full, part)) return;
    while (access(until, F_OK) != 0) usleep(10000);
}

// The order matters: hold, then filter, then arm, then count, trace and kill, so a trace line is
// written before the call it numbers is ended.
static void count(const char* call, int dir_fd, const char* path) {
    char full[2 * PATH_MAX];
    full_path(dir_fd, path, full, sizeof full);
    hold(call, full);
    if (!below_roots(full)) return;
    const char* arm = getenv("ORVEX_CRASH_ARM");
    if (arm && access(arm, F_OK) != 0) return;
    long n = atomic_fetch_add(&calls, 1) + 1;
    const char* trace = getenv("ORVEX_CRASH_TRACE");
    if (trace) {
        // The trace is opened through the C library's open directly, because the wrapper below
        // would count this O_CREAT open and could recurse into count.
        static int (*real_open)(const char*, int, ...);
        if (!real_open) real_open = REAL("open", int (*)(const char*, int, ...));
        int fd = real_open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            char line[2 * PATH_MAX + 64];
            int len = snprintf(line, sizeof line, "%ld %s %s\n", n, call, full);
            if (len > 0)
                (void)!write(fd, line, (size_t)len < sizeof line ? (size_t)len : sizeof line);
            close(fd);
        }
    }
    const char* at = getenv("ORVEX_CRASH_AT");
    // atol gives 0 for text that is no number, and n is never 0, so a value of 0 only counts.
    // SIGKILL cannot be caught, and the numbered call never reaches the C library.
    if (at && atol(at) == n) kill(getpid(), SIGKILL);
}

int mkdir(const char* path, mode_t mode) {
    count("mkdir", AT_FDCWD, path);
    return REAL("mkdir", int (*)(const char*, mode_t))(path, mode);
}

int mkdirat(int dir_fd, const char* path, mode_t mode) {
    count("mkdir", dir_fd, path);
    return REAL("mkdirat", int (*)(int, const char*, mode_t))(dir_fd, path, mode);
}

// The mode argument exists only with O_CREAT or O_TMPFILE, so it is read only then; otherwise 0 is
// passed on. The macro declares `mode` in the caller.
#define OPEN_MODE(flags)                     \
    mode_t mode = 0;                         \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
        va_list ap;                          \
        va_start(ap, flags);                 \
        mode = (mode_t)va_arg(ap, int);      \
        va_end(ap);                          \
    }

// Only O_CREAT opens are counted; an O_TMPFILE open is passed on uncounted.
int open(const char* path, int flags, ...) {
    OPEN_MODE(flags);
    if (flags & O_CREAT) count("create", AT_FDCWD, path);
    return REAL("open", int (*)(const char*, int, ...))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    OPEN_MODE(flags);
    if (flags & O_CREAT) count("create", AT_FDCWD, path);
    return REAL("open64", int (*)(const char*, int, ...))(path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...) {
    OPEN_MODE(flags);
    if (flags & O_CREAT) count("create", dir_fd, path);
    return REAL("openat", int (*)(int, const char*, int, ...))(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char* path, int flags, ...) {
    OPEN_MODE(flags);
    if (flags & O_CREAT) count("create", dir_fd, path);
    return REAL("openat64", int (*)(int, const char*, int, ...))(dir_fd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    count("create", AT_FDCWD, path);
    return REAL("creat", int (*)(const char*, mode_t))(path, mode);
}

// Any mode containing 'w', 'a' or '+' counts as "create", so "r+" is counted too.
FILE* fopen(const char* path, const char* how) {
    if (strpbrk(how, "wa+")) count("create", AT_FDCWD, path);
    return REAL("fopen", FILE * (*)(const char*, const char*))(path, how);
}

FILE* fopen64(const char* path, const char* how) {
    if (strpbrk(how, "wa+")) count("create", AT_FDCWD, path);
    return REAL("fopen64", FILE * (*)(const char*, const char*))(path, how);
}

// Renames are counted by their source path only, so a rename from outside the roots into them is
// not counted.
int rename(const char* from, const char* to) {
    count("rename", AT_FDCWD, from);
    return REAL("rename", int (*)(const char*, const char*))(from, to);
}

int renameat(int from_fd, const char* from, int to_fd, const char* to) {
    count("rename", from_fd, from);
    return REAL("renameat", int (*)(int, const char*, int, const char*))(from_fd, from, to_fd, to);
}

int renameat2(int from_fd, const char* from, int to_fd, const char* to, unsigned flags) {
    count("rename", from_fd, from);
    return REAL("renameat2", int (*)(int, const char*, int, const char*, unsigned))(
        from_fd, from, to_fd, to, flags);
}

int unlink(const char* path) {
    count("unlink", AT_FDCWD, path);
    return REAL("unlink", int (*)(const char*))(path);
}

int unlinkat(int dir_fd, const char* path, int flags) {
    // Labelled "rmdir" with AT_REMOVEDIR, so the trace names it the same as the rmdir wrapper.
    count((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", dir_fd, path);
    return REAL("unlinkat", int (*)(int, const char*, int))(dir_fd, path, flags);
}

int rmdir(const char* path) {
    count("rmdir", AT_FDCWD, path);
    return REAL("rmdir", int (*)(const char*))(path);
}

int remove(const char* path) {
    count("remove", AT_FDCWD, path);
    return REAL("remove", int (*)(const char*))(path);
}
