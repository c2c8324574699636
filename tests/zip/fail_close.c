// Preloaded into command_tool: close() of the file whose name is ORVEX_FAIL_CLOSE really closes
// it and then fails with EIO, as a delayed write error on NFS or an exceeded quota reports itself.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int is_named_file(int fd) {
    const char* name = getenv("ORVEX_FAIL_CLOSE");
    if (!name || !*name) return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    size_t len = strlen(name);
    return (size_t)n > len && target[n - len - 1] == '/' && strcmp(target + n - len, name) == 0;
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
