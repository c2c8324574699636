// For the preloaded shims: whether a descriptor is open on a download's part file.
#pragma once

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
