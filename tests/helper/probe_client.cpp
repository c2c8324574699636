// Connects to the helper's socket as whoever runs it, sends "[UPDATE]" and tells what happened:
// "connect-failed <errno name>", "closed" (no reply before the helper closed), "no-answer", or
// "reply <text>".
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::printf("connect-failed %s\n", errno == EACCES         ? "EACCES"
                                           : errno == ECONNREFUSED ? "ECONNREFUSED"
                                           : errno == ENOENT       ? "ENOENT"
                                                                   : std::strerror(errno));
        return 0;
    }
    ::send(fd, "[UPDATE]\n", 9, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[1100];
    ssize_t n = ::poll(&p, 1, 5000) == 1 ? ::read(fd, buf, sizeof buf) : -2;
    // Closed with our request unread, the connection is reset rather than ended.
    if (n == 0 || (n == -1 && errno == ECONNRESET))
        std::printf("closed\n");
    else if (n < 0)
        std::printf("no-answer\n");
    else
        std::printf("reply %s", std::string(buf, static_cast<std::size_t>(n)).c_str());
    return 0;
}
