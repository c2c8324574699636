// Preloaded into the test driver: swaps an entry of a tree at the moment the removal reaches it,
// as another process could between the listing and the step that acts on it.
//   ORVEX_RACE_FOLDER=name  the (empty) folder of that name becomes a link to ORVEX_RACE_TARGET
//                           just before it is opened
//   ORVEX_RACE_FILE=name    the file of that name becomes a folder with a file in it just before
//                           it is unlinked
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*unlinkat_fn)(int, const char*, int);

static int folder_swapped, file_swapped;

static int real_unlinkat(int dir, const char* name, int flags) {
    static unlinkat_fn next;
    if (!next) next = (unlinkat_fn)dlsym(RTLD_NEXT, "unlinkat");
    return next(dir, name, flags);
}

static int real_openat(const char* symbol, int dir, const char* name, int flags, mode_t mode) {
    openat_fn next = (openat_fn)dlsym(RTLD_NEXT, symbol);
    return next(dir, name, flags, mode);
}

static int matches(const char* variable, const char* name) {
    const char* wanted = getenv(variable);
    return wanted && strcmp(wanted, name) == 0;
}

static int swapping_openat(const char* symbol, int dir, const char* name, int flags, mode_t mode) {
    if (!folder_swapped && (flags & O_DIRECTORY) && matches("ORVEX_RACE_FOLDER", name)) {
        folder_swapped = 1;
        real_unlinkat(dir, name, AT_REMOVEDIR);
        symlinkat(getenv("ORVEX_RACE_TARGET"), dir, name);
    }
    return real_openat(symbol, dir, name, flags, mode);
}

int openat(int dir, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return swapping_openat("openat", dir, name, flags, mode);
}

int openat64(int dir, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return swapping_openat("openat64", dir, name, flags, mode);
}

int unlinkat(int dir, const char* name, int flags) {
    if (!file_swapped && flags == 0 && matches("ORVEX_RACE_FILE", name)) {
        file_swapped = 1;
        real_unlinkat(dir, name, 0);
        mkdirat(dir, name, 0700);
        int folder = real_openat("openat", dir, name, O_RDONLY | O_DIRECTORY, 0);
        int inner = real_openat("openat", folder, "inside", O_WRONLY | O_CREAT, 0600);
        close(inner);
        close(folder);
    }
    return real_unlinkat(dir, name, flags);
}
