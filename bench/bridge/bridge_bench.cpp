// Round trips per second: channel_to_backend -> relay connection -> echo helper -> event emitted,
// beside a raw ping-pong of the same bytes over a Unix socket in the same run.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "logging/logging.hpp"
#include "platform/dirs.hpp"
#include "protocol/events.hpp"
#include "support/files.hpp"
#include "utils/runtime.hpp"
#include "web_helper_com/web_helper_com.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The request both benchmarks send. raw_round_trips adds the '\n' itself, and bridge_round_trips
// hands the bare text to channel_to_backend.
const std::string request = "[UPDATE]";
// About the size of the helper's status reply.
const std::string reply =
    "{\"StatusCode\":0,\"Msg\":\"\",\"HelperProcessStatus\":{\"ProcessCompleted\":false,"
    "\"ActiveProcessStatus\":1,\"CanBeCanceled\":true,\"CanBePaused\":true,\"BytesWritten\":"
    "1234567890,\"TotalBytes\":9876543210,\"Speed\":12345678,\"Progress\":0.125,\"Msg\":"
    "\"downloading\"}}\n";

// Removes any leftover socket file first, because bind fails on a path that already exists. The
// path is cut to fit sun_path, and the zeroed addr keeps its terminating zero. Any bind or listen
// failure ends the process, since the benchmark cannot go on without its socket.
int listen_at(const fs::path& path) {
    fs::remove(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

// Connects once, with no retry. Every caller starts listen_at before calling, so the connection
// waits in the backlog even before the server thread reaches accept.
int connect_to(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

// Answers every request line with the reply, in one write, until the client leaves.
void serve_echo(int listener, int clients) {
    // Serves `clients` connections one after another. A connection ends when read returns 0 (the
    // client closed) or an error.
    for (int c = 0; c < clients; ++c) {
        int fd = ::accept(listener, nullptr, nullptr);
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            // Requests can arrive split or several to a read, so bytes collect in pending and each
            // complete line gets one reply. For example, "[UPDATE]\n[UPD" sends one reply and
            // keeps "[UPD" for the next read.
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t lf;
            while ((lf = pending.find('\n')) != std::string::npos) {
                pending.erase(0, lf + 1);
                // This break leaves only the line loop; the next read then sees the closed peer
                // and ends the connection.
                if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
            }
        }
        ::close(fd);
    }
}

// The same exchange without the bridge: one write of the request line, then reads until a whole
// reply's byte count has come in, because the reply may arrive over several reads.
double raw_round_trips(const fs::path& path, std::chrono::milliseconds length) {
    int listener = listen_at(path);
    std::thread server(serve_echo, listener, 1);
    int fd = connect_to(path);
    const std::string line = request + "\n";
    std::size_t count = 0;
    char buf[2048];
    auto start = Clock::now();
    // The clock is checked only between round trips, so a run ends a little after `length`;
    // seconds is taken from the real end for that reason.
    while (Clock::now() - start < length) {
        ::write(fd, line.data(), line.size());
        std::size_t got = 0;
        while (got < reply.size()) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) std::exit(1);
            got += static_cast<std::size_t>(n);
        }
        ++count;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    // The server thread serves exactly one client, and closing fd gives it EOF, so this join
    // returns.
    server.join();
    ::close(listener);
    // For example, 30000 round trips in 1.5 s give 20000 round trips/s.
    return count / seconds;
}

// The windows: counts the replies that arrive. Not the tests' FakeApp: that one keeps a copy of
// every event under a lock, and the figure would include that bookkeeping.
class CountingApp : public orvex::shell::AppHandle {
  public:
    // Released once per channel_to_frontend event. The send loop acquires once per request, which
    // keeps exactly one request in flight.
    std::counting_semaphore<1 << 20> replies{0};
    // Released by any other event. bridge_round_trips acquires it once, after start-request and
    // before timing starts.
    std::binary_semaphore ready{0};
    orvex::Status emit(orvex::events::Event event, const nlohmann::json&) override {
        if (event == orvex::events::channel_to_frontend)
            replies.release();
        else
            ready.release();
        return {};
    }
    orvex::Status emit_to(std::string_view, orvex::events::Event, const nlohmann::json&) override {
        return {};
    }
    // The rest of the interface does nothing and reports success; exit ends the process at once.
    bool window_exists(std::string_view) override { return true; }
    orvex::Status show_window(std::string_view) override { return {}; }
    orvex::Status close_window(std::string_view) override { return {}; }
    void set_tray_menu(std::vector<orvex::shell::MenuItem>) override {}
    [[noreturn]] void exit(int code) override { std::exit(code); }
    std::optional<fs::path> resource_dir() override { return std::nullopt; }
    orvex::shell::StateRegistry& state() override { return registry; }
    orvex::shell::StateRegistry registry;
};

// The echo helper listens at the bridge's own pipe path, so the bridge's relay reaches it and not
// a real helper.
double bridge_round_trips(std::chrono::milliseconds length) {
    auto pipe = *orvex::platform::pipe_path();
    int listener = listen_at(pipe);
    std::thread helper(serve_echo, listener, 1);

    CountingApp app;
    // The receiving ends go to the two detached loops; the sending ends stay here to drive them.
    auto c = orvex::web_helper_com::make_bridge_channels();
    auto input =
        std::make_shared<orvex::web_helper_com::AsyncProcInputTx>(std::move(c.process_input_tx));
    auto startup = std::make_shared<orvex::web_helper_com::AsyncStartUpTx>(std::move(c.startup_tx));
    asio::co_spawn(orvex::utils::runtime(),
                   orvex::web_helper_com::startup_channel_loop(
                       std::move(c.startup_rx), std::move(c.process_input_rx),
                       std::move(c.frontend_event_tx), "/bin/true"),
                   asio::detached);
    asio::co_spawn(orvex::utils::runtime(),
                   orvex::web_helper_com::forward_events_to_ui(std::move(c.frontend_event_rx), app),
                   asio::detached);
    asio::co_spawn(orvex::utils::runtime(),
                   orvex::web_helper_com::start_async_thread("start-request", *startup),
                   asio::detached);
    // Timing starts only after the start request has produced its first event, so start-up cost is
    // not counted.
    app.ready.acquire();

    // As the interface does: the command is not waited for, the reply event is.
    auto send = [&](const std::string& text) {
        // Each command is its own detached coroutine. The loop below waits on app.replies instead,
        // so one measured round trip spans channel_to_backend, the relay, the echo helper and
        // forward_events_to_ui.
        asio::co_spawn(orvex::utils::runtime(),
                       orvex::web_helper_com::channel_to_backend(text, *input), asio::detached);
    };
    std::size_t count = 0;
    auto start = Clock::now();
    while (Clock::now() - start < length) {
        send(request);
        app.replies.acquire();
        ++count;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Sent outside the timed loop. helper.join returns only once the bridge side closes its
    // connection to the echo helper.
    send("[STOP_HELPER_PROCESS]");
    helper.join();
    ::close(listener);
    return count / seconds;
}

}  // namespace

int main() {
    // Under /tmp, not $TMPDIR: the pipe socket's path must fit a socket address.
    std::optional<orvex::test_support::TempDir> scratch;
    // TempDir is held in an optional so that it can be destroyed by hand before std::_Exit.
    scratch.emplace("orvex-bridge-bench-", "/tmp");
    const fs::path root = scratch->path;
    // The variables are set before any benchmark runs, so anything that reads them finds folders
    // inside the scratch directory.
    fs::create_directory(root / "run");
    fs::create_directory(root / "config");
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    orvex::logging::silence_until_setup();

    const auto length = std::chrono::milliseconds(1500);
    // Raw and bridge runs share one length and one machine state, so their ratio is comparable.
    double raw = raw_round_trips(root / "run" / "raw-pipe", length);
    double quiet = bridge_round_trips(length);

    // Once more with the log written as in a real run (its standard output copy discarded).
    std::fflush(stdout);
    // The original stdout is kept in `saved` and put back once the logged run is over.
    int saved = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    orvex::logging::setup_logger();
    double logged = bridge_round_trips(length);
    std::fflush(stdout);
    ::dup2(saved, 1);

    std::printf("raw Unix-socket ping-pong:          %9.0f round trips/s\n", raw);
    std::printf("bridge, no log:                     %9.0f round trips/s  (%.3f of raw)\n", quiet,
                quiet / raw);
    std::printf("bridge, log file as in a real run:  %9.0f round trips/s  (%.3f of raw)\n", logged,
                logged / raw);
    scratch.reset();  // std::_Exit runs no destructor
    std::fflush(nullptr);
    // _Exit skips static destructors and atexit handlers, and it drops buffered output, hence the
    // fflush(nullptr) just before.
    std::_Exit(0);
}
