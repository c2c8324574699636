// Preloaded into command_tool: close() of the file whose name is ORVEX_FAIL_CLOSE really closes
// it and then fails with EIO, as a delayed write error on NFS or an exceeded quota reports itself.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/named_fd.h"

static int is_named_file(int fd) {
    return fd_is_named(fd, getenv("ORVEX_FAIL_CLOSE"));
}

int close(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    int named = is_named_file(fd);
    int r = real(fd);
    if (r == 0 && named) {
        errno = EIO;
        return -1;
    }
    return r;
}
