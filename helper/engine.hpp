// What the helper does for each request: one current process (a download or a patch, see
// jobs.hpp) running in the background, deletes beside it, and the status that "[UPDATE]" reports.
// Requests are answered at once; the work happens on threads of the jobs.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fsops.hpp"
#include "jobs.hpp"
#include "pipe_messages.hpp"

namespace orvex::helper {

class Engine {
  public:
    explicit Engine(Config config);
    ~Engine();
    // The reply to one request line; `exit_after` is set for "[EXIT]".
    std::string handle(std::string_view line, bool& exit_after);
    // The client left: a running download is paused and saved, a running patch rolled back.
    // Returns once nothing is left to save (the next helper may take the folders then).
    void stop_jobs();
    // Waits for the deletes still running (they work on folders renamed aside).
    void finish_deletes();

  private:
    std::string on(const request::Download& r);
    std::string on(const request::PatchPath& r);
    std::string on(const request::Delete& r);
    std::string on(const request::Continue& r);
    std::string on(const request::Pause&);
    std::string on(const request::Cancel&);
    std::string on(const request::Update&);
    std::string on(const request::Exit&);
    std::string reply(StatusCode code, std::string_view msg, bool with_status = true);
    bool job_touches(const std::filesystem::path& dir);
    // Takes the current job out of the way without waiting for it; an abandoned one saves
    // nothing more.
    void drop_job(bool abandon);
    // Waits for dropped jobs of `dir` that still save into it.
    void settle_dropped(const std::filesystem::path& dir);
    // Finishes or undoes what killed helpers left recorded (see Intent), and removes the marked
    // leftovers of older helpers in `base` (none when empty).
    void sweep_leftovers(const std::filesystem::path& base);
    void take_up(const Intent& left);
    void delete_in_background(const std::filesystem::path& dir);
    // Renames `dir` aside and removes it in the background; false when it stays.
    bool remove_aside(const std::filesystem::path& dir);
    // Renames a halted patch's staged copy aside and removes it in the background.
    void remove_staged_copy();

    Config config_;
    std::unique_ptr<Job> job_;
    std::vector<std::unique_ptr<Job>> dropped_;
    std::set<std::filesystem::path> swept_;
    std::mutex deleters_m_;  // patch jobs hand over old versions from their threads
    std::vector<std::thread> deleters_;
};

}  // namespace orvex::helper
