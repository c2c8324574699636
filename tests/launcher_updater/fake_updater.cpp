// Stand-in launcher updater for the tests: writes its arguments and then its own pid (each ended by
// a NUL) to the file or FIFO named by ORVEX_TEST_UPDATER_STARTED, then, when
// ORVEX_TEST_UPDATER_RELEASE names a FIFO, waits until the test writes to it and closes it. Exits
// with 7.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (const char* started = std::getenv("ORVEX_TEST_UPDATER_STARTED")) {
        std::string record;
        for (int i = 1; i < argc; ++i) record.append(argv[i]).push_back('\0');
        record.append(std::to_string(::getpid())).push_back('\0');
        int fd = ::open(started, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 ||
            ::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
            return 1;
        ::close(fd);
    }
    if (const char* release = std::getenv("ORVEX_TEST_UPDATER_RELEASE")) {
        int fd = ::open(release, O_RDONLY | O_CLOEXEC);
        char buf[64];
        while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
        }
    }
    return 7;
}
