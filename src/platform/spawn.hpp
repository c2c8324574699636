// The one way the launcher starts other programs. The child gets an argv (no command-line
// quoting), no descriptor of ours above 2, default signal handling and mask, and its own session.
// Each started child has its own waiter; nothing reaps process-wide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "result/expected.hpp"

namespace orvex::platform {

// The started child's pid, or why it did not start ("No such file or directory (os error 2)").
using SpawnResult = Expected<std::int64_t>;

// Starts `program` with `args` and does not wait: a detached waiter reaps it when it ends.
SpawnResult spawn_detached(const std::filesystem::path& program,
                           const std::vector<std::string>& args);

// Starts `program` with `args` and waits for it (on the calling thread). The exit code; -1 when
// it could not be started; 128 + the signal when a signal ended it.
int spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args);

// Force-ends the process (SIGKILL). Ids 0 and above INT_MAX are ignored, as is a missing process.
void kill_process(std::uint64_t pid);

}  // namespace orvex::platform
