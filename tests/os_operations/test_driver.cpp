// Stands in for a launcher process in the process tests, calling commands through the launcher's
// command table.
//   driver start <product> <token> exit|sigint   starts the product, prints its id, then ends
//                                                 normally or by a SIGINT to its process group
//   driver guards                                 terminate_pid with 0, 2^31 and 2^32-1 beside a
//                                                 sentinel process; prints "sentinel alive" when
//                                                 only the driver's own SIGTERM ended it
//   driver delete <config folder> <path>          delete_path_recursive with the log set up in
//                                                 that folder (its lines reach standard output)
//   driver explore <path>                         open_directory_in_explorer with the path, then
//                                                 open_log_path_in_explorer
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "logging/logging.hpp"
#include "main/command_table.hpp"
#include "support/fake_app.hpp"

namespace {

nlohmann::json call(orvex::test_support::FakeApp& app, const std::string& cmd,
                    const nlohmann::json& args) {
    auto responder = std::make_shared<orvex::test_support::RecordingResponder>();
    orvex::main::dispatch_command(app, {cmd, args, "main", responder});
    if (responder->error) {
        std::fprintf(stderr, "%s rejected: %s\n", cmd.c_str(), responder->error->c_str());
        std::exit(2);
    }
    return responder->value;
}

int start(const char* product, const char* token, const char* how) {
    // Descriptors a launcher holds (log file, sockets): none may reach the product.
    int stray = ::open("/dev/null", O_RDONLY);
    (void)stray;
    orvex::test_support::FakeApp app;
    auto pid =
        call(app, "start_orvex_instance", {{"path", product}, {"args", {"-userToken", token}}});
    std::printf("%s\n", pid.dump().c_str());
    std::fflush(stdout);
    if (std::strcmp(how, "sigint") == 0) ::kill(0, SIGINT);  // as a Ctrl-C in its terminal
    return 0;
}

int guards() {
    // Whatever the driver inherited, a SIGTERM ends the sentinel.
    ::signal(SIGTERM, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
    pid_t sentinel = ::fork();
    if (sentinel == 0) {
        for (;;) ::pause();
    }
    orvex::test_support::FakeApp app;
    for (std::uint64_t id : {0ull, 2147483648ull, 4294967295ull}) {
        if (!call(app, "terminate_pid", {{"requestPid", id}}).is_null()) return 3;
    }
    // A SIGKILL sent by a call above may still be pending: the sentinel is then dying, not yet
    // dead. Our own SIGTERM comes after it, and a pending SIGKILL wins, so the signal the sentinel
    // died of tells whether anything above hit it.
    ::kill(sentinel, SIGTERM);
    int status = 0;
    ::waitpid(sentinel, &status, 0);
    bool alive = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    std::printf("%s\n", alive ? "sentinel alive" : "sentinel gone");
    return alive ? 0 : 4;
}

int remove(const char* config, const char* path) {
    ::setenv("XDG_CONFIG_HOME", config, 1);
    if (!orvex::logging::setup_logger()) return 5;
    orvex::test_support::FakeApp app;
    return call(app, "delete_path_recursive", {{"path", path}}).is_null() ? 0 : 6;
}

int explore(const char* path) {
    orvex::test_support::FakeApp app;
    call(app, "open_directory_in_explorer", {{"path", path}});
    call(app, "open_log_path_in_explorer", nlohmann::json::object());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "start") == 0) return start(argv[2], argv[3], argv[4]);
    if (argc == 2 && std::strcmp(argv[1], "guards") == 0) return guards();
    if (argc == 4 && std::strcmp(argv[1], "delete") == 0) return remove(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "explore") == 0) return explore(argv[2]);
    std::fprintf(
        stderr,
        "usage: driver start <product> <token> exit|sigint | guards | delete <config> <path> | "
        "explore <path>\n");
    return 64;
}
