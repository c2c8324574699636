/*
 * Supplies the shared pieces of the web-helper bridge tests: a fake helper listening on the
 * launcher's pipe socket, a Bridge that wires the launcher's channels and command handlers to the
 * runtime, a reader for the launcher's log, and small helper scripts. FakeHelper::accept hands out
 * a HelperConnection, whose reads keep leftover bytes in pending_ and whose every wait is bounded
 * by deadline. Bridge stores the sending channel ends in app.registry, runs the startup loop
 * detached on the runtime, and either forwards frontend events to app or keeps them for
 * next_event. main gives each run private XDG and temp folders, sets g_scratch and the logger
 * before any test, and ends with std::_Exit.
 */
#include "bridge_fixture.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logging/logging.hpp"
#include "platform/dirs.hpp"
#include "support/files.hpp"
#include "utils/runtime.hpp"

#ifndef ORVEX_BRIDGE_WITHOUT_TABLE
#include "main/command_table.hpp"
#endif

namespace orvex::bridge_test {
namespace fs = std::filesystem;
namespace asio = boost::asio;

fs::path g_scratch;  // set once by main, before any test runs

namespace {

std::runtime_error failure(const std::string& what) {
    return std::runtime_error(what);
}

// Milliseconds until the deadline, clamped at 0 so poll returns at once after it; a negative poll
// timeout would wait forever.
int ms_left(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd; false at the deadline.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point until) {
    // Retries after EINTR with the remaining time recomputed; any other poll error also returns
    // false. A hangup or error counts as ready, so the caller's read then sees end of file or the
    // error.
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, ms_left(until));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

const fs::path& scratch_dir() {
    return g_scratch;
}

// Checks done every millisecond and gives up only once the limit has passed with done still false.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---- fake web helper ----

HelperConnection::~HelperConnection() {
    close();
}

// Setting fd_ to -1 makes a second close, such as the destructor's after an explicit one, do
// nothing.
void HelperConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Bytes after the newline stay in pending_ for the next call: reading a\nb returns a and keeps b.
// One deadline covers the whole line; timeout or a closed pipe throws.
std::string HelperConnection::read_line() {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto lf = pending_.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            return line;
        }
        if (!wait_fd(fd_, POLLIN, until)) throw failure("no request line from the launcher");
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) throw failure("the launcher closed the pipe before a whole line");
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string HelperConnection::read_to_end() {
    auto until = std::chrono::steady_clock::now() + deadline;
    // Starts with bytes read past an earlier line; clear gives the moved-from string a known empty
    // state.
    std::string all = std::move(pending_);
    pending_.clear();
    for (;;) {
        if (!wait_fd(fd_, POLLIN, until)) throw failure("the launcher kept the pipe open");
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        // A read of 0 is the launcher closing its end, the only normal way out.
        if (n == 0) return all;
        if (n < 0) throw failure(std::string("read: ") + std::strerror(errno));
        all.append(buf, static_cast<std::size_t>(n));
    }
}

void HelperConnection::wait_readable() {
    if (!wait_fd(fd_, POLLIN, std::chrono::steady_clock::now() + deadline)) {
        throw failure("nothing from the launcher");
    }
}

void HelperConnection::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error thrown here
        // rather than SIGPIPE ending the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) throw failure(std::string("write: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

FakeHelper::FakeHelper(int backlog) {
    auto path = platform::pipe_path();
    if (!path) throw failure("no pipe path");
    // A socket file left from an earlier helper would make bind fail.
    fs::remove(*path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address keeps the last byte of sun_path as the terminator; a longer path is cut
    // short.
    std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
    // SOCK_CLOEXEC keeps the listener out of processes started from the test.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, backlog) != 0) {
        throw failure(std::string("cannot serve the pipe: ") + std::strerror(errno));
    }
}

FakeHelper::~FakeHelper() {
    stop_listening();
}

void FakeHelper::stop_listening() {
    if (listener_ < 0) return;
    // Removing the socket file as well as closing means the launcher finds nothing to connect to.
    if (auto path = platform::pipe_path()) fs::remove(*path);
    ::close(listener_);
    listener_ = -1;
}

HelperConnection FakeHelper::accept() {
    if (!wait_fd(listener_, POLLIN, std::chrono::steady_clock::now() + deadline)) {
        throw failure("the launcher did not connect");
    }
    // The returned HelperConnection owns the accepted descriptor and closes it on destruction.
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) throw failure(std::string("accept: ") + std::strerror(errno));
    return HelperConnection(fd);
}

// ---- the bridge ----

Bridge::Bridge(fs::path helper, bool forward_to_app) {
    app.resources = scratch_dir();
    orvex::web_helper_com::BridgeChannels c = orvex::web_helper_com::make_bridge_channels();
    // The sending ends are kept in app.registry by type, where the command handlers and
    // startup_state look them up.
    app.registry.manage(
        std::make_shared<orvex::web_helper_com::AsyncProcInputTx>(std::move(c.process_input_tx)));
    app.registry.manage(
        std::make_shared<orvex::web_helper_com::AsyncStartUpTx>(std::move(c.startup_tx)));
    // The startup loop owns the receiving ends and the frontend event sender and runs detached on
    // the runtime.
    asio::co_spawn(utils::runtime(),
                   orvex::web_helper_com::startup_channel_loop(
                       std::move(c.startup_rx), std::move(c.process_input_rx),
                       std::move(c.frontend_event_tx), std::move(helper)),
                   asio::detached);
    // events_ gets the receiving end only without forwarding, so next_event and try_event are for
    // that mode.
    if (forward_to_app) {
        asio::co_spawn(
            utils::runtime(),
            orvex::web_helper_com::forward_events_to_ui(std::move(c.frontend_event_rx), app),
            asio::detached);
    } else {
        events_ = std::move(c.frontend_event_rx);
    }
}

std::shared_ptr<RecordingResponder> Bridge::invoke(const std::string& command,
                                                   const std::string& message) {
    // The responder records how the command ends; it is returned for the test to inspect.
    auto promise = std::make_shared<RecordingResponder>();
#ifndef ORVEX_BRIDGE_WITHOUT_TABLE
    main::dispatch_command(
        app, shell::InvokeCall{command, nlohmann::json{{"message", message}}, "main", promise});
#else
    // The same task the command table starts for the row, without the table.
    auto settle = [promise](std::exception_ptr, orvex::Status sent) {
        if (!sent)
            promise->reject(sent.error());
        else
            promise->resolve(nullptr);
    };
    if (command == "channel_to_backend") {
        asio::co_spawn(utils::runtime(),
                       orvex::web_helper_com::channel_to_backend(
                           message, *app.registry.get<orvex::web_helper_com::AsyncProcInputTx>()),
                       settle);
    } else if (command == "start_async_thread") {
        asio::co_spawn(utils::runtime(),
                       orvex::web_helper_com::start_async_thread(
                           message, *app.registry.get<orvex::web_helper_com::AsyncStartUpTx>()),
                       settle);
    } else {
        promise->reject("command " + command + " not found");
    }
#endif
    return promise;
}

void Bridge::request(const std::string& message) {
    auto answer = invoke("channel_to_backend", message)->answer();
    // A successful send resolves with null, so any other answer fails the call.
    if (!answer.is_null()) throw failure("channel_to_backend answered " + answer.dump());
}

std::shared_ptr<RecordingResponder> Bridge::start(const std::string& message) {
    return invoke("start_async_thread", message);
}

orvex::web_helper_com::FrontendEvent Bridge::next_event() {
    auto next = events_.async_receive(asio::use_future);
    // Waits at most deadline for the next event, else throws.
    if (next.wait_for(deadline) != std::future_status::ready) {
        throw failure("no event from the relay connection");
    }
    return next.get();
}

// Returns at once; empty when no event is queued.
std::optional<orvex::web_helper_com::FrontendEvent> Bridge::try_event() {
    return events_.try_receive();
}

orvex::web_helper_com::AsyncStartUpTx& Bridge::startup_state() {
    return *app.registry.get<orvex::web_helper_com::AsyncStartUpTx>();
}

// ---- log ----

namespace {
fs::path log_path() {
    return *orvex::logging::log_file();
}
std::uintmax_t log_size() {
    std::error_code ec;
    auto size = fs::file_size(log_path(), ec);
    // A missing log counts as size 0 rather than throwing.
    return ec ? 0 : size;
}
}  // namespace

// The log's size at construction, so lines and count see only what was written after.
LogReader::LogReader() : start_(log_size()) {}

std::vector<std::string> LogReader::lines() {
    std::ifstream in(log_path(), std::ios::binary);
    // Opened in binary so the seek offset is the byte count from log_size.
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Counts matching lines, not occurrences: a line holding text twice counts once.
std::size_t LogReader::count(std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

bool LogReader::wait_count(std::string_view text, std::size_t n) {
    // Rereads the log on each check until at least n lines match.
    return wait_until([&] { return count(text) >= n; });
}

// ---- helper programs ----

fs::path write_script(const std::string& name, const std::string& body) {
    fs::path path = g_scratch / name;
    {
        // The inner scope closes the stream so the script is fully written before its mode is set
        // and it can run.
        std::ofstream out(path, std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    // owner_all gives the owner read, write and execute, enough to start the script.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

fs::path quick_exit_helper(const fs::path& starts) {
    // The counter makes each helper's file name unique within the run.
    static int n = 0;
    // Each start appends one line to starts, so line_count of that file counts the starts.
    return write_script("helper-" + std::to_string(++n) + ".sh",
                        "echo started >> '" + starts.string() + "'\nexit 0");
}

std::size_t line_count(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

}  // namespace orvex::bridge_test

// Every run gets its own folders: the pipe socket never meets another test's.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    namespace fs = std::filesystem;
    // Under /tmp, not $TMPDIR: the pipe socket's path must fit a socket address.
    std::optional<orvex::test_support::TempDir> scratch;
    scratch.emplace("orvex-bridge-", "/tmp");
    const fs::path root = scratch->path;
    // Private runtime, config, temp and data folders, so nothing touches the user's own.
    for (const char* sub : {"run", "config", "tmp", "data"}) fs::create_directory(root / sub);
    // Owner-only access for the runtime folder holding the pipe socket.
    fs::permissions(root / "run", fs::perms::owner_all);
    // Others may pass through (not list): one test lets another user serve the pipe.
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    // Set before RUN_ALL_TESTS, so every fixture sees the scratch root.
    orvex::bridge_test::g_scratch = root;
    orvex::logging::silence_until_setup();
    // Listing tests only creates no log; a failed logger setup ends the run with status 2.
    if (!::testing::GTEST_FLAG(list_tests)) {
        if (auto set_up = orvex::logging::setup_logger(); !set_up) {
            std::fprintf(stderr, "no log: %s\n", set_up.error().c_str());
            return 2;
        }
    }
    int rc = RUN_ALL_TESTS();
    scratch.reset();  // std::_Exit runs no destructor
    // std::_Exit does not flush stdio buffers, so test output is flushed here first.
    std::fflush(nullptr);
    // Relay connections of finished tests may still wait on their channels: end without
    // running destructors under them.
    std::_Exit(rc);
}
