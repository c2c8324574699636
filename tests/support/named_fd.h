// For the preloaded fault shims: whether descriptor `fd` is open on a file whose path ends in
// "/" + `name`.
#pragma once
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static inline int fd_is_named(int fd, const char* name) {
    if (!name || !*name) return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    size_t len = strlen(name);
    return (size_t)n > len && target[n - len - 1] == '/' && strcmp(target + n - len, name) == 0;
}
