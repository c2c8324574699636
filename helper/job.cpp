#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "helper_log.hpp"
#include "jobs.hpp"

namespace orvex::helper {
namespace fs = std::filesystem;
using nlohmann::json;

int open_part(const fs::path& file, std::int64_t size, bool keep) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (keep ? 0 : O_TRUNC),
                    0644);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_size != size && ::ftruncate(fd, size) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Job::~Job() {
    stop_ = CancelIt;
    settle();
}

void Job::halt(Stop reason) {
    stop_ = reason;
    std::unique_lock g(m_);
    rested_cv_.wait(g, [this] { return rested_; });
}

void Job::settle() {
    if (thread_.joinable()) thread_.join();
}

bool Job::stop_unless_finishing(Stop reason) {
    std::lock_guard g(m_);
    if (phase_ == Phase::Finishing) return false;
    stop_ = reason;
    return true;
}

bool Job::begin_finish(std::string msg) {
    std::lock_guard g(m_);
    if (stop_.load() != Keep) return false;
    phase_ = Phase::Finishing;
    msg_ = std::move(msg);
    return true;
}

void Job::abandon() {
    abandoned_ = true;
    stop_ = CancelIt;
}

namespace {
// The run a job's thread belongs to: a paused run may still be saving when the next one starts,
// and its last rest() must not answer for the new run.
thread_local unsigned this_run = 0;
}  // namespace

void Job::rest() {
    {
        std::lock_guard g(m_);
        if (this_run != runs_) return;
        rested_ = true;
    }
    rested_cv_.notify_all();
}

void Job::launch(void (Job::*body)()) {
    // The previous run may still be making a pause durable: the new one waits for that on its
    // own thread, so the request that starts it is answered at once.
    std::thread previous = std::move(thread_);
    stop_ = Keep;
    unsigned run;
    {
        std::lock_guard g(m_);
        rested_ = false;
        run = ++runs_;
    }
    auto previous_ended = std::move(run_ended_);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    run_ended_ = ended;
    thread_ = std::thread(
        [this, body, run, previous = std::move(previous), previous_ended, ended]() mutable {
            this_run = run;
            // A stop while the previous run still saves is answered at once, and this run ends
            // there: what the previous one saves is all there is to keep.
            bool cut_short = false;
            while (previous_ended && !previous_ended->load() && !cut_short) {
                cut_short = stopped();
                if (cut_short) rest_while_waiting();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (previous.joinable()) previous.join();
            if (!cut_short) {
                // Odd data from the server (a patch description of the wrong shape) must fail the
                // process, not end the helper.
                try {
                    (this->*body)();
                } catch (const std::exception& e) {
                    fail(std::string("Unerwartete Daten: ") + e.what());
                }
                rest();
            }
            ended->store(true);
        });
}

void Job::set_phase(Phase phase, std::string msg) {
    std::lock_guard g(m_);
    phase_ = phase;
    msg_ = std::move(msg);
}

void Job::fail(std::string error) {
    log::warn("process failed: " + error);
    std::lock_guard g(m_);
    phase_ = Phase::Failed;
    error_ = std::move(error);
    msg_ = error_;
}

Job::Phase Job::phase() {
    std::lock_guard g(m_);
    return phase_;
}

std::string Job::failure() {
    std::lock_guard g(m_);
    return error_;
}

ProcessStatus Job::status() {
    std::lock_guard g(m_);
    ProcessStatus s;
    s.total_bytes = total_;
    s.bytes_written = std::min(done_before_ + bytes_done(ranges_), total_);
    auto now = std::chrono::steady_clock::now();
    double dt = std::chrono::duration<double>(now - sample_at_).count();
    if (phase_ == Phase::Running && dt >= 0.25) {
        if (sample_at_.time_since_epoch().count() != 0 && s.bytes_written >= sample_bytes_)
            speed_ = static_cast<double>(s.bytes_written - sample_bytes_) / dt;
        sample_at_ = now;
        sample_bytes_ = s.bytes_written;
    } else if (phase_ != Phase::Running) {
        speed_ = 0;
    }
    s.speed = speed_;
    double fraction = total_ > 0 ? static_cast<double>(s.bytes_written) / total_ : 0.0;
    s.msg = msg_;
    s.activity = activity();
    switch (phase_) {
        case Phase::Running:
        case Phase::Paused:
            s.completed = false;
            s.can_pause = pausable();
            s.can_cancel = true;
            // The side bar draws the bar modulo 100 %: a running process never shows 1.
            s.progress = std::min(fraction, 0.999);
            break;
        case Phase::Finishing:
            s.completed = false;
            s.can_cancel = activity() == Activity::Download;
            s.progress = std::min(fraction, 0.999);
            break;
        case Phase::Done:
            s.completed = true;
            s.progress = 1;
            s.bytes_written = total_;
            break;
        case Phase::Failed:
            s.completed = true;
            s.activity = Activity::Failed;
            s.progress = std::min(fraction, 0.999);
            break;
    }
    return s;
}

ReportJob::ReportJob(fs::path dir, Activity kind, End end, std::string msg)
    : Job(std::move(dir)), kind_(kind) {
    if (end == Failed)
        fail(std::move(msg));
    else
        set_phase(Phase::Done, std::move(msg));
}
}  // namespace orvex::helper
