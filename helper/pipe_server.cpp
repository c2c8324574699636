/*
 * Serves a Unix stream socket at a given path to one client of the same user at a time. open()
 * takes an exclusive flock on a ".lock" file beside the socket and keeps it for the server's life.
 * It removes an old socket file only while holding that lock and only when a non-blocking connect
 * to it is refused, then binds the new socket and records its inode. accept_client() waits on the
 * listening socket and an optional stop descriptor and checks the peer's user. serve_client()
 * answers newline-ended requests through the callback, and close() removes the socket file only if
 * it is still the recorded one.
 */
#include "pipe_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "helper_log.hpp"
#include "pipe_messages.hpp"

namespace orvex::helper {
namespace fs = std::filesystem;

namespace {
// Zeroes the whole address first, so the copied path ends with a zero byte; a path of sizeof
// sun_path bytes or more is refused because that zero would not fit.
bool fill_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    return true;
}

// Nobody: a socket file whose connect was refused; Answered: someone listens, or the file could
// not be tested; Missing: no file at the path.
enum class Probe { Nobody, Answered, NotASocket, Missing };

// Does anybody listen on the socket file?
Probe probe_socket(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path counts as NotASocket and makes
    // open() fail rather than remove it.
    if (::lstat(path.c_str(), &st) != 0) return Probe::Missing;
    if (!S_ISSOCK(st.st_mode)) return Probe::NotASocket;
    sockaddr_un addr{};
    if (!fill_address(path, addr)) return Probe::NotASocket;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A socket that cannot be made counts as Answered, so a file that cannot be tested is never
    // removed.
    if (fd < 0) return Probe::Answered;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // errno is saved before close() can change it.
    int err = errno;
    ::close(fd);
    // The connect is non-blocking, so EINPROGRESS or EAGAIN mean a listener took or queued it.
    // Only ECONNREFUSED counts as nobody listening, and any other error leaves the file alone.
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return Probe::Answered;
    return err == ECONNREFUSED ? Probe::Nobody : Probe::Answered;
}
}  // namespace

PipeServer::~PipeServer() {
    close();
}

orvex::Status PipeServer::open(const fs::path& path) {
    path_ = path;
    fs::path lock_path = path;
    lock_path += ".lock";
    // O_NOFOLLOW refuses a symbolic link at the lock path. The lock file itself is never removed;
    // close() only releases its lock.
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
        return unexpected("cannot open the lock file: " + std::string(std::strerror(errno)));
    }
    // Another helper may be on its way out after its client left: give it a few seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Each turn, about every 100 ms for at most 5 s, tries the lock without blocking. Without the
    // lock a live helper holds it, so the socket is treated as answered and is not probed.
    while (true) {
        bool locked = ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
        Probe p = locked ? probe_socket(path) : Probe::Answered;
        // The socket file is removed only while this process holds the lock and the connect was
        // refused.
        if (locked && p == Probe::Nobody) {
            log::info("removing the stale socket of a helper that is gone");
            ::unlink(path.c_str());
            p = Probe::Missing;
        }
        if (p == Probe::NotASocket) {
            return unexpected("the pipe path is taken by something that is no socket");
        }
        // Leaving the loop here keeps the lock held for as long as lock_fd_ stays open, which
        // marks this helper as live.
        if (p == Probe::Missing) break;
        // The lock is released before each wait and taken again on the next turn.
        if (locked) ::flock(lock_fd_, LOCK_UN);
        if (std::chrono::steady_clock::now() >= deadline) {
            return unexpected("another web helper serves the pipe");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sockaddr_un addr{};
    if (!fill_address(path, addr)) {
        return unexpected("the pipe path is too long");
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With umask 0177, bind creates the socket file as 0600 from the start (0777 & ~0177), so
    // other users never find it open. The old mask is restored at once.
    mode_t old = ::umask(0177);
    int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    // A backlog of 1, since one client is served at a time.
    if (rc != 0 || ::listen(listen_fd_, 1) != 0) {
        return unexpected("cannot listen on the pipe: " + std::string(std::strerror(errno)));
    }
    ::chmod(path.c_str(), 0600);
    struct stat st {};
    // The inode lets close() tell this socket file from one that another helper later made at the
    // same path. It stays 0 when open() failed, and then close() removes nothing.
    if (::lstat(path.c_str(), &st) == 0) inode_ = st.st_ino;
    return {};
}

// Pauses after accept failures in a row run 100, 200, 400, 800, 1600, then 2000 ms each. Only the
// first failure of a run is logged.
int PipeServer::accept_client(int stop_fd) {
    // A failing accept (no descriptors left) leaves the client waiting in the backlog, so the
    // socket stays readable: pause before the next try, longer each time, still heeding a stop.
    int pause_ms = 0;  // the pause to wait now, 0 for none
    int last_pause_ms = 0;
    while (listen_fd_ >= 0) {
        // While pausing, the listening socket is polled for no events, so poll wakes only for the
        // stop descriptor or the timeout.
        pollfd fds[2] = {{listen_fd_, static_cast<short>(pause_ms > 0 ? 0 : POLLIN), 0},
                         {stop_fd, POLLIN, 0}};
        // Without a stop descriptor only the listening socket is polled, and fds[1].revents stays
        // 0.
        int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, pause_ms > 0 ? pause_ms : -1);
        if (n < 0 && errno == EINTR) continue;
        // Any poll error other than EINTR also ends the wait with -1.
        if (n < 0 || (fds[1].revents & POLLIN)) return -1;
        pause_ms = 0;
        // Without waiting: after a pause the client may have gone.
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            const int err = errno;
            // These cases retry at once without a pause. EAGAIN means the queued client left
            // during a pause.
            if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
            if (last_pause_ms == 0)
                log::warn("cannot accept a client: " + std::string(std::strerror(err)));
            last_pause_ms = std::min(std::max(100, last_pause_ms * 2), 2000);
            pause_ms = last_pause_ms;
            continue;
        }
        // A success resets the backoff. The client is then made blocking again for serve_client.
        last_pause_ms = 0;
        ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
        ucred cred{};
        socklen_t len = sizeof cred;
        // SO_PEERCRED gives the peer's user. A client of another user, or one whose credentials
        // cannot be read, is closed, and the wait goes on.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != ::geteuid()) {
            log::warn("refused a client of user " + std::to_string(cred.uid));
            ::close(client);
            continue;
        }
        return client;
    }
    return -1;
}

// A second call does nothing; accept_client() then returns -1 at once.
void PipeServer::stop_listening() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

void PipeServer::close() {
    stop_listening();
    if (lock_fd_ >= 0) {
        struct stat st {};
        // Runs only while the lock is held, and removes the file only if the path still names the
        // inode recorded in open(). Closing lock_fd_ releases the lock, so a second call does
        // nothing.
        if (inode_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_)
            ::unlink(path_.c_str());
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
}

void serve_client(int client, int stop_fd,
                  const std::function<std::string(std::string_view, bool&)>& handle) {
    // buffer holds bytes not yet ended by a line feed; overlong marks that bytes of the current
    // line were dropped.
    std::string buffer;
    bool overlong = false;
    while (true) {
        pollfd fds[2] = {{client, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        char chunk[8192];
        ssize_t got = ::read(client, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t nl;
        // Every complete line in the buffer is answered in order before the next read. A carriage
        // return before the line feed is dropped, so CRLF lines work too.
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            bool stop = false;
            // A line whose start was dropped gets a BadRequest reply without reaching the handler,
            // and handling is normal again from the next line.
            std::string reply =
                overlong ? make_reply(StatusCode::BadRequest, "Anfrage zu lang", std::nullopt)
                         : handle(line, stop);
            overlong = false;
            // One reply, one write: the launcher reads once per request.
            std::size_t off = 0;
            while (off < reply.size()) {
                // MSG_NOSIGNAL makes a send to a client that has left fail with an error rather
                // than raise SIGPIPE. Any send error ends the session.
                ssize_t w = ::send(client, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return;
                off += static_cast<std::size_t>(w);
            }
            // Stopping after the send lets the reply to the stopping request reach the client.
            // Lines still in the buffer are dropped.
            if (stop) return;
        }
        // Only the unterminated rest is checked. With a limit of L, a line of 3L bytes is cleared
        // each time the buffer passes L, and at its line feed it gets the BadRequest reply.
        if (buffer.size() > helper_protocol::max_request_bytes) {
            buffer.clear();
            overlong = true;
        }
    }
}

}  // namespace orvex::helper
