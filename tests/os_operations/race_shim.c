// Preloaded into the test driver: lets another program act on a tree at the moment the removal
// reaches one of its entries, as another process could between the listing and the step that
// acts on it.
//   ORVEX_RACE_AT=open:NAME    just before the first folder of that name is opened
//   ORVEX_RACE_AT=unlink:NAME  just before the first entry of that name is unlinked
//   ORVEX_RACE_RUN=command     what runs then (sh -c, waited for, without this shim)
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

static int fired;

// Runs the command once, when `step` ("open" or "unlink") reaches the entry `name`.
static void at(const char* step, const char* name) {
    const char* wanted = getenv("ORVEX_RACE_AT");
    const char* command = getenv("ORVEX_RACE_RUN");
    size_t n = strlen(step);
    if (fired || !wanted || !command || strncmp(wanted, step, n) != 0 || wanted[n] != ':' ||
        strcmp(wanted + n + 1, name) != 0)
        return;
    fired = 1;
    char* copy = strdup(command);
    unsetenv("LD_PRELOAD");
    unsetenv("ORVEX_RACE_AT");
    unsetenv("ORVEX_RACE_RUN");
    if (system(copy) != 0) abort();  // the race did not happen as the test set it up
    free(copy);
}

static int opened(const char* symbol, int dir, const char* name, int flags, mode_t mode) {
    if (flags & O_DIRECTORY) at("open", name);
    openat_fn next = (openat_fn)dlsym(RTLD_NEXT, symbol);
    return next(dir, name, flags, mode);
}

int openat(int dir, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return opened("openat", dir, name, flags, mode);
}

int openat64(int dir, const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return opened("openat64", dir, name, flags, mode);
}

int unlinkat(int dir, const char* name, int flags) {
    at("unlink", name);
    static unlinkat_fn next;
    if (!next) next = (unlinkat_fn)dlsym(RTLD_NEXT, "unlinkat");
    return next(dir, name, flags);
}
