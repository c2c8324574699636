// The processes the helper runs in the background, one at a time: a download or a patch, each on
// a thread of its own, with the status that "[UPDATE]" reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipe_messages.hpp"
#include "transfer.hpp"

namespace orvex::helper {

struct Config {
    // Only addresses with this scheme, host and port are fetched.
    std::string download_server;
};

class Job {
  public:
    enum class Phase { Running, Paused, Finishing, Done, Failed };
    enum Stop { Keep = 0, PauseIt = 1, CancelIt = 2 };

    virtual ~Job();
    ProcessStatus status();
    Phase phase();
    bool busy() { return phase() == Phase::Running || phase() == Phase::Finishing; }
    std::string failure();
    const std::filesystem::path& dir() const { return dir_; }
    virtual Activity activity() const = 0;
    virtual bool pausable() const { return false; }
    // Stops the background work and waits until it rests: a paused download answers at once and
    // makes its bytes durable after (see settle()).
    void halt(Stop reason);
    // Asks the work to stop unless it has begun a finish that is carried through: false then,
    // and nothing is asked. Either the work sees the stop before its finish, or this sees the
    // finish; never both.
    bool stop_unless_finishing(Stop reason);
    // Waits until the background work has ended, its saving included.
    void settle();
    // The job is dropped: whatever it still had to save is not saved.
    void abandon();
    bool abandoned() const { return abandoned_.load(); }

  protected:
    explicit Job(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void set_phase(Phase phase, std::string msg);
    // Enters Finishing unless a stop came first (false then).
    bool begin_finish(std::string msg);
    void fail(std::string error);
    bool stopped() const { return stop_.load() != Keep; }
    // The stopped work has let go of everything the reply reports on; halt() returns.
    void rest();
    // Starts `body` on a thread of its own, after the previous run has settled.
    void launch(void (Job::*body)());
    // A stop came while the new run waited for the previous one: answers it (halt() returns).
    virtual void rest_while_waiting() { rest(); }

    std::mutex m_;
    Phase phase_ = Phase::Running;
    std::string msg_;
    std::string error_;
    std::vector<Range> ranges_;     // the file being fetched now
    std::int64_t done_before_ = 0;  // bytes of earlier files of this job
    std::int64_t total_ = 0;
    std::atomic<int> stop_{Keep};
    std::atomic<bool> abandoned_{false};
    std::thread thread_;
    std::filesystem::path dir_;

  private:
    std::condition_variable rested_cv_;
    bool rested_ = true;
    unsigned runs_ = 0;                             // the number of the newest run (see rest())
    std::shared_ptr<std::atomic<bool>> run_ended_;  // set once the newest run's thread is done
    std::chrono::steady_clock::time_point sample_at_{};
    std::int64_t sample_bytes_ = 0;
    double speed_ = 0;
};

// A job that only reports an end: a failure (a continue that found nothing to continue), or a
// download whose finish a helper before had carried through.
class ReportJob : public Job {
  public:
    enum End { Ended, Failed };
    ReportJob(std::filesystem::path dir, Activity kind, End end, std::string msg);
    Activity activity() const override { return kind_; }

  private:
    Activity kind_;
};

class DownloadJob : public Job {
  public:
    struct Spec {
        std::filesystem::path dir;
        std::string url;
        std::string token;
        std::string version;  // empty for nightlies
        int threads = 4;
    };
    // A new download into `spec.dir`; a partial download of the same address there is taken up.
    static std::unique_ptr<DownloadJob> create(Spec spec);
    // The unfinished download that "download_info.json" in `dir` describes; the reason when
    // there is none or it is not ours to continue.
    static orvex::Expected<std::unique_ptr<DownloadJob>> from_info(const std::filesystem::path& dir,
                                                                   const std::string& token,
                                                                   int threads,
                                                                   const Config& config);
    ~DownloadJob() override;
    Activity activity() const override { return Activity::Download; }
    bool pausable() const override { return true; }
    void start();
    // Continues a paused download with a fresh token and thread count.
    void resume(const std::string& token, int threads);
    // Removes what this download wrote (see remove_download), and the folder once it is empty.
    void discard();

  private:
    explicit DownloadJob(Spec spec);
    void run();
    // Writes the info file with `ranges` (bytes already durable in the part file).
    void save_info(const std::vector<Range>& ranges);
    void save_info();
    bool load_info(const nlohmann::json& info);
    // After a stop: a pause becomes paused, and halt() returns; true for a pause.
    bool rest_after_stop();
    void rest_while_waiting() override { rest_after_stop(); }
    // After a stop: rests and, for a pause, saves the state after. False when not stopped.
    bool interrupted();
    void fail_and_clean(std::string error);
    // The bytes on disk are not of one file: fetches the whole file again (a few times at most).
    void start_afresh(const std::string& why);

    Spec spec_;
    int dir_fd_ =
        -1;  // the folder as opened when the job was made (a later one by its name is not it)
    std::string etag_;  // the validator the bytes on disk were fetched under
    int fresh_starts_ = 0;
    std::string sha256_;
    std::int64_t uncompressed_ = -1;
};

// The entries of `dir` that are not the helper's own files of a download.
std::vector<std::string> entries_besides_own(const std::filesystem::path& dir);
// The folder holds nothing (or nothing but the helper's own files of a download).
bool only_own_files(const std::filesystem::path& dir);
// Turns a download in `dir` whose manifest is written (in its work folder, or in place by an older
// helper) into an installation, from wherever a killed helper left the finish; false when there
// is no such download or a step failed.
bool complete_download(const std::filesystem::path& dir);
// Removes what an unfinished download wrote in `dir`: its info files, its work folder and the
// files its archive (the part file there) unpacks, with the folders they leave empty; anything
// else is someone else's and stays. A folder that holds nothing else goes whole: renamed aside
// and handed to `remove_later` when one is given. The last failure's text otherwise.
orvex::Status remove_download(
    const std::filesystem::path& dir,
    const std::function<void(const std::filesystem::path&)>& remove_later);

class PatchJob : public Job {
  public:
    struct Step {
        std::string from, to, url, sha256;
        std::int64_t size = 0;
    };
    struct Spec {
        std::filesystem::path from_dir;
        std::filesystem::path to_dir;
        std::string from, to, token;
        std::vector<Step> steps;
        int threads = 4;
        // Takes the old version's folder, renamed aside, to remove it in the background.
        std::function<void(const std::filesystem::path&)> remove_later;
    };
    explicit PatchJob(Spec spec);
    ~PatchJob() override { halt(CancelIt); }
    Activity activity() const override { return Activity::Patch; }
    void start();
    const Spec& spec() const { return spec_; }
    std::filesystem::path staging() const;

  private:
    void run();
    bool fetch_step(std::size_t index, const std::filesystem::path& file);

    Spec spec_;
};

// Opens (creating) the part file of a download or a patch step; -1 on failure.
int open_part(const std::filesystem::path& file, std::int64_t size, bool keep);

}  // namespace orvex::helper
