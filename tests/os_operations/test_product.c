/* Stands in for the product: does nothing until it is ended. With ORVEX_TEST_READY set, it first
 * writes its arguments (each ended by a line feed) to that FIFO, then closes it. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* ready = getenv("ORVEX_TEST_READY");
    if (ready) {
        int fd = open(ready, O_WRONLY | O_CLOEXEC);
        for (int i = 0; fd >= 0 && i < argc; ++i) {
            if (write(fd, argv[i], strlen(argv[i])) < 0 || write(fd, "\n", 1) < 0) break;
        }
        if (fd >= 0) close(fd);
    }
    for (;;) pause();
}
