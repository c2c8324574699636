// The helper's end of the pipe: a Unix stream socket at the platform's pipe path, served to one
// client of the same user at a time.
//
// Life-cycle: a lock file beside the socket marks a live helper. A socket file that no live
// helper holds is probed with a connect and removed only when nobody answers; a live one is
// never removed. Once a client is accepted the socket stops listening, so a second client is
// never accepted (it sees the pipe missing and keeps trying, as while the helper starts).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "result/expected.hpp"

namespace orvex::helper {

class PipeServer {
  public:
    PipeServer() = default;
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Takes the lock and starts listening at `path`; the reason when another helper serves it or
    // the socket cannot be made.
    orvex::Status open(const std::filesystem::path& path);
    // Waits for a client of our own user; other users' clients are closed unanswered. -1 when
    // `stop_fd` became readable (a signal) first.
    int accept_client(int stop_fd);
    // Stops listening (the socket file stays until close()).
    void stop_listening();
    // Removes the socket file if it is still ours, and the lock.
    void close();

  private:
    std::filesystem::path path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    unsigned long inode_ = 0;
};

// Reads request lines from `client` and writes each reply in one write, until the client leaves,
// `handle` asks to stop (by setting its bool) or `stop_fd` becomes readable.
void serve_client(int client, int stop_fd,
                  const std::function<std::string(std::string_view, bool&)>& handle);

}  // namespace orvex::helper
