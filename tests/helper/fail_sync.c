// Preloaded into the web helper: fsync and fdatasync of a download's part file fail with EIO, as
// on a disk that cannot write the bytes back. Every other file syncs as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include "part_file.h"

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
