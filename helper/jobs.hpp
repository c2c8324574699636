// The processes the helper runs in the background, one at a time: a download or a patch, each on
// a thread of its own, with the status that "[UPDATE]" reports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "protocol.hpp"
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
    // Stops the background work and waits until it has stopped.
    void halt(Stop reason);
    // Asks the work to stop unless it has begun a finish that is carried through: false then,
    // and nothing is asked. Either the work sees the stop before its finish, or this sees the
    // finish; never both.
    bool stop_unless_finishing(Stop reason);

  protected:
    explicit Job(std::filesystem::path dir) : dir_(std::move(dir)) {}
    void set_phase(Phase phase, std::string msg);
    // Enters Finishing unless a stop came first (false then).
    bool begin_finish(std::string msg);
    void fail(std::string error);
    bool stopped() const { return stop_.load() != Keep; }
    void launch(void (Job::*body)());

    std::mutex m_;
    Phase phase_ = Phase::Running;
    std::string msg_;
    std::string error_;
    std::vector<Range> ranges_;     // the file being fetched now
    std::int64_t done_before_ = 0;  // bytes of earlier files of this job
    std::int64_t total_ = 0;
    std::atomic<int> stop_{Keep};
    std::thread thread_;
    std::filesystem::path dir_;

  private:
    std::chrono::steady_clock::time_point sample_at_{};
    std::int64_t sample_bytes_ = 0;
    double speed_ = 0;
};

// A job that only reports a failure (a continue that found nothing to continue).
class FailedJob : public Job {
  public:
    FailedJob(std::filesystem::path dir, Activity kind, std::string error);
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
    // The unfinished download that "download_info.json" in `dir` describes; none (with the
    // reason) when there is none or it is not ours to continue.
    static std::unique_ptr<DownloadJob> from_info(const std::filesystem::path& dir,
                                                  const std::string& token, int threads,
                                                  const Config& config, std::string& error);
    ~DownloadJob() override { halt(CancelIt); }
    Activity activity() const override { return Activity::Download; }
    bool pausable() const override { return true; }
    void start();
    // Continues a paused download with a fresh token and thread count.
    void resume(const std::string& token, int threads);
    // Whether the folder held nothing but this download's files when it began (else the rest is
    // someone else's and stays).
    bool owns_folder() const { return owns_folder_; }
    // Removes what this download wrote: the whole folder when it owns it, else only its part
    // file and info file.
    void discard();

  private:
    explicit DownloadJob(Spec spec);
    void run();
    void save_info();
    bool load_info(const nlohmann::json& info);
    // After a stop: saves the state and, for a pause, becomes paused. False when not stopped.
    bool interrupted();
    void fail_and_clean(std::string error);

    Spec spec_;
    std::string etag_;
    std::string sha256_;
    std::int64_t uncompressed_ = -1;
    bool owns_folder_ = true;
};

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
