// Preloaded into a process under test: the I/O calls (read, pread, write, pwrite) on the file
// whose name ends in "/" + ORVEX_FAULT_FILE are watched, and the first one that reaches past the
// byte offset ORVEX_FAULT_OFFSET (default 0) sets off ORVEX_FAULT before it runs:
//   eio       that call and every later one reaching past the offset fail with EIO (a bad sector,
//             a pulled stick, a share that stopped answering);
//   truncate  ORVEX_FAULT_PATH is cut to ORVEX_FAULT_SIZE bytes;
//   replace   ORVEX_FAULT_WITH is renamed over ORVEX_FAULT_PATH (a program saving by rename);
//   rewrite   the bytes of ORVEX_FAULT_WITH are written over ORVEX_FAULT_PATH in place, which is
//             then cut to their length (a program saving into the same file).
// The change happens once, at a point the process reaches in the same way on every run, so a race
// with another program becomes a deterministic test.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "named_fd.h"

typedef ssize_t (*rw_fn)(int, void*, size_t);
typedef ssize_t (*prw_fn)(int, void*, size_t, off_t);

static void* real(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

static int watched(int fd) {
    return fd_is_named(fd, getenv("ORVEX_FAULT_FILE"));
}

// Writes the bytes of `from` over `to` in place, front to back, then cuts `to` to their length.
static void copy_over(const char* from, const char* to) {
    rw_fn rd = (rw_fn)real("read");
    ssize_t (*wr)(int, const void*, size_t) = (ssize_t(*)(int, const void*, size_t))real("write");
    int in = open(from, O_RDONLY | O_CLOEXEC);
    int out = open(to, O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0) abort();
    char buf[65536];
    off_t total = 0;
    ssize_t n;
    while ((n = rd(in, buf, sizeof buf)) > 0) {
        if (wr(out, buf, (size_t)n) != n) abort();
        total += n;
    }
    if (ftruncate(out, total) != 0) abort();
    close(in);
    close(out);
}

// Whether the call on `fd` over [offset, offset + size) must fail; sets off the change first.
static int fault(int fd, off_t offset, size_t size) {
    static int fired = 0;
    const char* what = getenv("ORVEX_FAULT");
    if (!what || size == 0 || !watched(fd)) return 0;
    const char* at = getenv("ORVEX_FAULT_OFFSET");
    off_t from = at ? (off_t)strtoll(at, NULL, 10) : 0;
    if (offset + (off_t)size <= from) return 0;
    if (strcmp(what, "eio") == 0) return 1;
    if (__atomic_exchange_n(&fired, 1, __ATOMIC_SEQ_CST)) return 0;
    const char* path = getenv("ORVEX_FAULT_PATH");
    const char* with = getenv("ORVEX_FAULT_WITH");
    if (!path) abort();
    if (strcmp(what, "truncate") == 0) {
        const char* size_text = getenv("ORVEX_FAULT_SIZE");
        if (!size_text || truncate(path, (off_t)strtoll(size_text, NULL, 10)) != 0) abort();
    } else if (strcmp(what, "replace") == 0) {
        if (!with || rename(with, path) != 0) abort();
    } else if (strcmp(what, "rewrite") == 0) {
        if (!with) abort();
        copy_over(with, path);
    } else {
        abort();
    }
    return 0;
}

static off_t position(int fd) {
    off_t p = lseek(fd, 0, SEEK_CUR);
    return p < 0 ? 0 : p;
}

ssize_t read(int fd, void* buf, size_t size) {
    static rw_fn next;
    if (!next) next = (rw_fn)real("read");
    if (fault(fd, position(fd), size)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buf, size);
}

ssize_t write(int fd, const void* buf, size_t size) {
    static ssize_t (*next)(int, const void*, size_t);
    if (!next) next = (ssize_t(*)(int, const void*, size_t))real("write");
    if (fault(fd, position(fd), size)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buf, size);
}

static ssize_t positioned(const char* name, int fd, void* buf, size_t size, off_t offset) {
    prw_fn next = (prw_fn)real(name);
    if (fault(fd, offset, size)) {
        errno = EIO;
        return -1;
    }
    return next(fd, buf, size, offset);
}

ssize_t pread(int fd, void* buf, size_t size, off_t offset) {
    return positioned("pread", fd, buf, size, offset);
}
ssize_t pread64(int fd, void* buf, size_t size, off_t offset) {
    return positioned("pread64", fd, buf, size, offset);
}
ssize_t pwrite(int fd, const void* buf, size_t size, off_t offset) {
    return positioned("pwrite", fd, (void*)buf, size, offset);
}
ssize_t pwrite64(int fd, const void* buf, size_t size, off_t offset) {
    return positioned("pwrite64", fd, (void*)buf, size, offset);
}
