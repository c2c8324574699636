// Preloaded into the web helper: fsync and fdatasync of a download's part file fail with EIO, as
// on a disk that cannot write the bytes back. Every other file syncs as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int is_part_file(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    const char* suffix = "package.zip.part";
    size_t len = strlen(suffix);
    return (size_t)n >= len && strcmp(target + n - len, suffix) == 0;
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (is_part_file(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    if (is_part_file(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
