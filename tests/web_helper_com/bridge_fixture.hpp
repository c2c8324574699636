// Pieces for the helper bridge's tests: a scripted fake web helper serving the real pipe socket,
// the bridge's channels and tasks on the real runtime, a recording application handle and a
// reader of the real log file. Every wait has a deadline and fails the test when it passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/events.hpp"
#include "protocol/helper.hpp"
#include "shell/shell.hpp"
#include "support/fake_app.hpp"
#include "web_helper_com/web_helper_com.hpp"

namespace orvex::bridge_test {

namespace ev = orvex::events;
namespace hp = orvex::helper_protocol;
using namespace std::chrono_literals;

// How long any single wait of a test may take before the test fails.
inline constexpr auto deadline = 10s;

// The run's private folders, made fresh by the test main.
const std::filesystem::path& scratch_dir();

// Waits until `done` holds, checking every millisecond; false when the deadline passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = deadline);

// One accepted connection of the fake web helper.
class HelperConnection {
  public:
    explicit HelperConnection(int fd) : fd_(fd) {}
    HelperConnection(HelperConnection&& other) noexcept
        : fd_(other.fd_), pending_(std::move(other.pending_)) {
        other.fd_ = -1;
    }
    HelperConnection& operator=(HelperConnection&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.fd_;
            other.fd_ = -1;
            pending_ = std::move(other.pending_);
        }
        return *this;
    }
    ~HelperConnection();

    // One request line, without its line feed. Throws at the end of data or the deadline.
    std::string read_line();
    // Everything until the launcher closes its end.
    std::string read_to_end();
    // Waits until the launcher's bytes are there, without reading them.
    void wait_readable();
    void write(std::string_view bytes);
    // Closes this end (as a helper that exits does).
    void close();

  private:
    int fd_;
    std::string pending_;  // bytes read past the last line
};

// Serves the pipe socket at the launcher's pipe path, one script step at a time.
class FakeHelper {
  public:
    explicit FakeHelper(int backlog = 4);
    ~FakeHelper();
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;

    HelperConnection accept();
    // Removes the socket: later opens find no pipe.
    void stop_listening();

  private:
    int listener_ = -1;
};

using test_support::FakeApp;
using test_support::RecordingResponder;

// The bridge as the launcher wires it: the three channels, the managed state in the application's
// registry and the start-up loop on the runtime. The event forwarder runs too when asked for;
// otherwise the test takes the events from frontend_event_channel itself.
class Bridge {
  public:
    Bridge(std::filesystem::path helper, bool forward_to_app);

    // Invokes a command as the interface does (through the command table where the build has it).
    std::shared_ptr<RecordingResponder> invoke(const std::string& command,
                                               const std::string& message);
    // channel_to_backend, waiting for its answer (it must come at once).
    void request(const std::string& message);
    // start_async_thread, not waiting.
    std::shared_ptr<RecordingResponder> start(const std::string& message = "start-request");

    // The next event of frontend_event_channel (only without the forwarder).
    orvex::web_helper_com::FrontendEvent next_event();
    std::optional<orvex::web_helper_com::FrontendEvent> try_event();

    orvex::web_helper_com::AsyncStartUpTx& startup_state();

    FakeApp app;

  private:
    orvex::web_helper_com::Receiver<orvex::web_helper_com::FrontendEvent> events_;
};

// The run's log file, read from a mark on.
class LogReader {
  public:
    LogReader();  // marks the current end of the log
    std::vector<std::string> lines();
    std::size_t count(std::string_view text);
    bool contains(std::string_view text) { return count(text) > 0; }
    // Waits until `text` is in at least n lines; false at the deadline.
    bool wait_count(std::string_view text, std::size_t n);

  private:
    std::uintmax_t start_;
};

// Writes an executable script into the scratch folder and answers its path.
std::filesystem::path write_script(const std::string& name, const std::string& body);
// A web helper that records its start in `starts` and exits at once.
std::filesystem::path quick_exit_helper(const std::filesystem::path& starts);
std::size_t line_count(const std::filesystem::path& file);

}  // namespace orvex::bridge_test
