#include "engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "fsops.hpp"
#include "helper_log.hpp"
#include "install.hpp"

namespace orvex::helper {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr const char* kPartFile = ".orvex-download/package.zip.part";

std::string utc_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string text_of(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string gib(std::int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / 1e9);
    return buf;
}

// Opens (creating) the part file of a download; -1 on failure.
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

// Saves the download state about once a second while ranges are fetched.
class PeriodicSave {
  public:
    explicit PeriodicSave(std::function<void()> save)
        : thread_([this, save = std::move(save)] {
              int ticks = 0;
              while (!done_.load()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  if (++ticks % 20 == 0) save();
              }
          }) {}
    ~PeriodicSave() {
        done_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Job

Job::~Job() {
    stop_ = CancelIt;
    if (thread_.joinable()) thread_.join();
}

void Job::halt(Stop reason) {
    stop_ = reason;
    if (thread_.joinable()) thread_.join();
}

void Job::launch(void (Job::*body)()) {
    if (thread_.joinable()) thread_.join();
    stop_ = Keep;
    thread_ = std::thread([this, body] {
        // Odd data from the server (a patch description of the wrong shape) must fail the
        // process, not end the helper.
        try {
            (this->*body)();
        } catch (const std::exception& e) {
            fail(std::string("Unerwartete Daten: ") + e.what());
        }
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

FailedJob::FailedJob(fs::path dir, Activity kind, std::string error)
    : Job(std::move(dir)), kind_(kind) {
    fail(std::move(error));
}

// ---------------------------------------------------------------------------------------------
// DownloadJob

DownloadJob::DownloadJob(Spec spec) : Job(spec.dir), spec_(std::move(spec)) {}

std::unique_ptr<DownloadJob> DownloadJob::create(Spec spec) {
    std::unique_ptr<DownloadJob> job(new DownloadJob(std::move(spec)));
    json info = read_json_file(job->dir_ / download_info_name);
    if (!info.is_object() || info.value("WebUrl", "") != job->spec_.url || !job->load_info(info)) {
        // Whatever partial download lay here was of something else: start afresh. The folder
        // holds only what an earlier download of ours wrote (its info file, no manifest).
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(job->dir_, ec)) {
            std::string ignored;
            remove_tree(entry.path(), ignored);
        }
        job->ranges_.clear();
    }
    return job;
}

std::unique_ptr<DownloadJob> DownloadJob::from_info(const fs::path& dir, const std::string& token,
                                                    int threads, const Config& config,
                                                    std::string& error) {
    json info = read_json_file(dir / download_info_name);
    if (!info.is_object()) {
        error = "Kein unterbrochener Download in diesem Ordner";
        return nullptr;
    }
    Spec spec{dir, info.value("WebUrl", ""), token, info.value("Version", ""), threads};
    if (!same_origin(spec.url, config.download_server)) {
        error = "Download-Adresse gehört nicht zum Download-Server";
        return nullptr;
    }
    std::unique_ptr<DownloadJob> job(new DownloadJob(std::move(spec)));
    if (!job->load_info(info)) job->ranges_.clear();
    return job;
}

bool DownloadJob::load_info(const json& info) {
    if (info.value("Kind", "") != "Download") return false;
    etag_ = info.value("ETag", "");
    sha256_ = info.value("Sha256", "");
    uncompressed_ = info.value("UncompressedSize", std::int64_t{-1});
    total_ = info.value("TotalBytes", std::int64_t{0});
    if (spec_.version.empty()) spec_.version = info.value("Version", "");
    std::vector<Range> ranges;
    for (const auto& r : info.value("Ranges", json::array())) {
        if (!r.is_array() || r.size() != 3 || !r[0].is_number_integer() ||
            !r[1].is_number_integer() || !r[2].is_number_integer())
            return false;
        Range range{r[0].get<std::int64_t>(), r[1].get<std::int64_t>(), r[2].get<std::int64_t>()};
        if (range.start < 0 || range.next < range.start || range.next > range.end + 1 ||
            range.end >= total_)
            return false;
        ranges.push_back(range);
    }
    std::error_code ec;
    auto part_size = fs::file_size(dir_ / kPartFile, ec);
    if (ec || static_cast<std::int64_t>(part_size) != total_ || ranges.empty()) return false;
    ranges_ = std::move(ranges);
    return true;
}

void DownloadJob::save_info() {
    json info;
    {
        std::lock_guard g(m_);
        std::int64_t done = bytes_done(ranges_);
        json ranges = json::array();
        for (const auto& r : ranges_) ranges.push_back({r.start, r.next, r.end});
        info = {
            {"Progress", total_ > 0 ? std::min(static_cast<double>(done) / total_, 0.999) : 0.0},
            {"Kind", "Download"},
            {"WebUrl", spec_.url},
            {"TotalBytes", total_},
            {"BytesWritten", done},
            {"ETag", etag_},
            {"Sha256", sha256_},
            {"UncompressedSize", uncompressed_},
            {"PartFile", kPartFile},
            {"Ranges", ranges},
            {"UpdatedAt", utc_now()}};
        if (!spec_.version.empty()) info["Version"] = spec_.version;
    }
    if (!write_json_file(dir_ / download_info_name, info))
        log::warn("could not save download_info.json in " + dir_.string());
}

bool DownloadJob::interrupted() {
    if (!stopped()) return false;
    save_info();
    if (stop_.load() == PauseIt) {
        set_phase(Phase::Paused, "Pausiert");
        std::lock_guard g(m_);
        log::info("download paused at " + std::to_string(bytes_done(ranges_)) + " of " +
                  std::to_string(total_) + " bytes");
    }
    return true;
}

void DownloadJob::start() {
    set_phase(Phase::Running, "Download wird vorbereitet");
    launch(static_cast<void (Job::*)()>(&DownloadJob::run));
}

void DownloadJob::resume(const std::string& token, int threads) {
    spec_.token = token;
    spec_.threads = threads;
    start();
}

void DownloadJob::fail_and_clean(std::string error) {
    // The partial download is of no use once it failed; the folder holds only what we wrote.
    std::string ignored;
    remove_tree(dir_, ignored);
    fail(std::move(error));
}

void DownloadJob::run() {
    // A crash after the manifest was written but before the info was removed: already complete.
    if (is_plain_file(dir_ / manifest_name)) {
        ::unlink((dir_ / download_info_name).c_str());
        std::string ignored;
        remove_tree(dir_ / work_dir_name, ignored);
        set_phase(Phase::Done, "Download abgeschlossen");
        return;
    }
    Probe p = probe(spec_.url, spec_.token, stop_);
    if (interrupted()) return;
    if (!p.error.empty()) return fail_and_clean(p.error);
    if (p.size <= 0) return fail_and_clean("Download-Server nennt keine Dateigröße");
    bool resuming;
    {
        std::lock_guard g(m_);
        resuming = !ranges_.empty() && p.etag == etag_ && p.size == total_ && p.ranges;
        if (!resuming) {
            total_ = p.size;
            etag_ = p.etag;
            ranges_ = p.ranges ? split_ranges(total_, spec_.threads)
                               : std::vector<Range>{{0, 0, total_ - 1}};
        } else {
            widen_ranges(ranges_, spec_.threads);
        }
    }
    if (p.uncompressed >= 0) uncompressed_ = p.uncompressed;
    if (uncompressed_ < 0) uncompressed_ = p.size * 3;
    TextResult sum = get_text(spec_.url + ".sha256", spec_.token, 256, stop_);
    if (interrupted()) return;
    if (sum.status == 200) {
        sha256_ = sum.body.substr(0, sum.body.find_first_of(" \t\r\n"));
        std::transform(sha256_.begin(), sha256_.end(), sha256_.begin(), ::tolower);
    } else if (sum.status == 404) {
        sha256_.clear();
        log::info("no checksum offered for the download; checking its size only");
    } else {
        return fail_and_clean(sum.error);
    }
    std::int64_t remaining = total_ - bytes_done(ranges_);
    std::int64_t free = free_bytes(dir_);
    if (free >= 0 && free < remaining + uncompressed_) {
        return fail_and_clean("Nicht genügend Speicherplatz: " + gib(remaining + uncompressed_) +
                              " benötigt, " + gib(free) + " frei");
    }
    if (!make_dirs_below(dir_, dir_ / work_dir_name))
        return fail_and_clean("Download-Ordner kann nicht angelegt werden");
    int fd = open_part(dir_ / kPartFile, total_, resuming);
    if (fd < 0) return fail_and_clean("Download-Datei kann nicht angelegt werden");
    save_info();
    set_phase(Phase::Running, "Lade herunter (" + std::to_string(spec_.threads) + " Verbindungen)");
    log::info("download " + std::string(resuming ? "resumed" : "started") + " with " +
              std::to_string(spec_.threads) + " threads into " + dir_.string());
    FetchResult r;
    {
        PeriodicSave saver([this] { save_info(); });
        r = fetch_ranges(spec_.url, spec_.token, fd, ranges_, m_, stop_, p.ranges);
    }
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (r.outcome == Outcome::Stopped) {
        interrupted();
        return;
    }
    if (r.outcome == Outcome::Failed) return fail_and_clean(r.error);
    if (!synced) return fail_and_clean("Download-Datei kann nicht gespeichert werden");
    save_info();

    set_phase(Phase::Finishing, "Prüfe Download");
    std::string digest = sha256_.empty() ? std::string() : sha256_file(dir_ / kPartFile, &stop_);
    if (interrupted()) return;
    if (digest != sha256_) return fail_and_clean("Prüfsumme des Downloads stimmt nicht");
    set_phase(Phase::Finishing, "Entpacke");
    Extracted ex;
    std::string error;
    std::int64_t cap = std::max<std::int64_t>(uncompressed_, 0) + (1 << 20);
    if (!extract_product(dir_ / kPartFile, dir_, cap, stop_, ex, error)) {
        if (interrupted()) return;
        return fail_and_clean("Entpacken fehlgeschlagen: " + error);
    }
    json manifest = ex.manifest.is_object() ? ex.manifest : json::object();
    std::string archived = manifest.value("Version", "");
    if (!spec_.version.empty() && !archived.empty() && archived != spec_.version)
        return fail_and_clean("Archiv enthält Version " + archived + " statt " + spec_.version);
    if (!spec_.version.empty()) manifest["Version"] = spec_.version;
    if (!manifest.contains("Version")) manifest["Version"] = dir_.filename().string();
    if (!manifest.contains("Kind"))
        manifest["Kind"] = spec_.version.empty() ? "Nightly" : "Version";
    manifest["UncompressedSize"] = ex.bytes;
    std::string ignored;
    remove_tree(dir_ / work_dir_name, ignored);
    // The manifest makes the folder an installation, so it comes after everything else.
    if (!write_json_file(dir_ / manifest_name, manifest))
        return fail_and_clean("Manifest kann nicht geschrieben werden");
    ::unlink((dir_ / download_info_name).c_str());
    set_phase(Phase::Done, "Download abgeschlossen");
    log::info("download finished: " + dir_.string());
}

// ---------------------------------------------------------------------------------------------
// PatchJob

PatchJob::PatchJob(Spec spec) : Job(spec.from_dir), spec_(std::move(spec)) {
    for (const auto& s : spec_.steps) total_ += s.size;
}

fs::path PatchJob::staging() const {
    return spec_.to_dir.parent_path() / ("." + spec_.to_dir.filename().string() + ".patching");
}

void PatchJob::start() {
    set_phase(Phase::Running, "Patch wird vorbereitet");
    launch(static_cast<void (Job::*)()>(&PatchJob::run));
}

bool PatchJob::fetch_step(std::size_t index, const fs::path& file) {
    const Step& step = spec_.steps[index];
    Probe p = probe(step.url, spec_.token, stop_);
    if (stopped()) return false;
    if (!p.error.empty() || p.size <= 0) {
        fail(p.error.empty() ? "Patch ohne Größe" : p.error);
        return false;
    }
    {
        std::lock_guard g(m_);
        ranges_ =
            p.ranges ? split_ranges(p.size, spec_.threads) : std::vector<Range>{{0, 0, p.size - 1}};
        // The server's size is what counts for the progress of this step.
        total_ += p.size - step.size;
    }
    int fd = open_part(file, p.size, false);
    if (fd < 0) {
        fail("Patch-Datei kann nicht angelegt werden");
        return false;
    }
    FetchResult r = fetch_ranges(step.url, spec_.token, fd, ranges_, m_, stop_, p.ranges);
    ::close(fd);
    if (r.outcome != Outcome::Done) {
        if (r.outcome == Outcome::Failed) fail(r.error);
        return false;
    }
    std::string expected = step.sha256;
    if (expected.empty()) {
        TextResult sum = get_text(step.url + ".sha256", spec_.token, 256, stop_);
        if (sum.status == 200) expected = sum.body.substr(0, sum.body.find_first_of(" \t\r\n"));
    }
    std::string digest = expected.empty() ? std::string() : sha256_file(file, &stop_);
    if (stopped()) return false;
    if (digest != expected) {
        fail("Prüfsumme des Patches " + step.from + " → " + step.to + " stimmt nicht");
        return false;
    }
    std::lock_guard g(m_);
    done_before_ += p.size;
    ranges_.clear();
    return true;
}

void PatchJob::run() {
    fs::path staging_dir = staging();
    std::string error;
    auto roll_back = [&] {
        std::string ignored;
        remove_tree(staging_dir, ignored);
    };
    roll_back();  // a leftover of an earlier attempt
    set_phase(Phase::Running, "Kopiere " + spec_.from);
    if (!copy_tree(spec_.from_dir, staging_dir, error, &stop_)) {
        roll_back();
        if (stopped()) return;
        return fail("Kopie der Installation fehlgeschlagen: " + error);
    }
    fs::path work = staging_dir / work_dir_name;
    if (!make_dirs_below(staging_dir, work)) {
        roll_back();
        return fail("Patch-Ordner kann nicht angelegt werden");
    }
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < spec_.steps.size(); ++i) {
        const Step& s = spec_.steps[i];
        set_phase(Phase::Running, "Lade Patch " + s.from + " → " + s.to + " (" +
                                      std::to_string(i + 1) + "/" +
                                      std::to_string(spec_.steps.size()) + ")");
        files.push_back(work / ("step-" + std::to_string(i) + ".zip"));
        if (!fetch_step(i, files.back()) || stopped()) return roll_back();
    }
    json manifest;
    for (std::size_t i = 0; i < spec_.steps.size(); ++i) {
        const Step& s = spec_.steps[i];
        set_phase(Phase::Running, "Patche " + s.from + " → " + s.to);
        if (stopped()) return roll_back();
        if (!apply_patch_step(files[i], staging_dir, s.from, s.to, manifest, stop_, error)) {
            roll_back();
            if (stopped()) return;
            return fail("Patch " + s.from + " → " + s.to + " fehlgeschlagen: " + error);
        }
    }
    std::string ignored;
    remove_tree(work, ignored);
    std::int64_t size = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging_dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_regular_file(ec) && it->path().filename() != manifest_name)
            size += static_cast<std::int64_t>(it->file_size(ec));
    manifest["UncompressedSize"] = size;
    if (!write_json_file(staging_dir / manifest_name, manifest)) {
        roll_back();
        return fail("Manifest kann nicht geschrieben werden");
    }
    if (stopped()) return roll_back();
    // From here on the patch is carried through; the old folder goes only once the new one is
    // in place.
    set_phase(Phase::Finishing, "Schließe Patch ab");
    if (::rmdir(spec_.to_dir.c_str()) != 0 && errno != ENOENT) {
        roll_back();
        return fail("Zielordner " + spec_.to_dir.filename().string() + " ist nicht leer");
    }
    if (::renameat2(AT_FDCWD, staging_dir.c_str(), AT_FDCWD, spec_.to_dir.c_str(),
                    RENAME_NOREPLACE) != 0) {
        roll_back();
        return fail(std::string("Neue Version kann nicht abgelegt werden: ") +
                    std::strerror(errno));
    }
    if (auto aside = rename_aside(spec_.from_dir, error)) {
        remove_tree(*aside, error);
    } else {
        log::warn("old version stays in place: " + error);
    }
    set_phase(Phase::Done, "Patch abgeschlossen");
    log::info("patch finished: " + spec_.from + " -> " + spec_.to + " in " + spec_.to_dir.string());
}

// ---------------------------------------------------------------------------------------------
// Engine

Engine::Engine(Config config) : config_(std::move(config)) {}

Engine::~Engine() {
    stop_jobs();
    finish_deletes();
}

void Engine::stop_jobs() {
    if (job_ && job_->busy()) {
        bool download = job_->activity() == Activity::Download;
        log::info(download ? "client left: pausing the download" : "client left: rolling back");
        job_->halt(download ? Job::PauseIt : Job::CancelIt);
    }
}

void Engine::finish_deletes() {
    for (auto& t : deleters_) t.join();
    deleters_.clear();
}

std::string Engine::reply(StatusCode code, std::string_view msg, bool with_status) {
    std::optional<ProcessStatus> status;
    if (with_status) status = job_ ? job_->status() : ProcessStatus{};
    return make_reply(code, msg, status);
}

std::string Engine::handle(std::string_view line, bool& exit_after) {
    exit_after = false;
    std::string error;
    auto request = parse_request(line, error);
    if (!request) {
        log::warn("bad request: " + error);
        return make_reply(StatusCode::BadRequest, error, std::nullopt);
    }
    if (request->kind != RequestKind::Update)
        log::info("request: " + std::string(kind_name(request->kind)));
    try {
        switch (request->kind) {
            case RequestKind::Download:
                return on_download(request->body);
            case RequestKind::PatchPath:
                return on_patch(request->body);
            case RequestKind::Delete:
                return on_delete(request->body);
            case RequestKind::Continue:
                return on_continue(request->body);
            case RequestKind::Pause:
                return on_pause();
            case RequestKind::Cancel:
                return on_cancel();
            case RequestKind::Update:
                return on_update();
            case RequestKind::Exit:
                exit_after = true;
                return reply(StatusCode::Ok, "Helper beendet sich");
        }
    } catch (const std::exception& e) {
        log::error(std::string("request failed: ") + e.what());
        return make_reply(StatusCode::Failed, "Interner Fehler", std::nullopt);
    }
    return make_reply(StatusCode::BadRequest, "Unbekannte Anfrage", std::nullopt);
}

bool Engine::job_touches(const fs::path& dir) {
    if (!job_) return false;
    if (job_->dir() == dir) return true;
    if (auto* patch = dynamic_cast<PatchJob*>(job_.get()))
        return patch->spec().to_dir == dir || patch->staging() == dir;
    return false;
}

void Engine::delete_in_background(const fs::path& aside) {
    deleters_.emplace_back([aside] {
        std::string error;
        if (!remove_tree(aside, error)) log::warn("delete incomplete: " + error);
    });
}

std::string Engine::on_download(const json& body) {
    if (job_ && job_->busy()) return reply(StatusCode::BadRequest, "Es läuft bereits ein Vorgang");
    std::string url = text_of(body, "WebUrl");
    if (!same_origin(url, config_.download_server)) {
        log::warn("download address outside the download server refused");
        return reply(StatusCode::BadRequest, "Download-Adresse gehört nicht zum Download-Server");
    }
    std::string error;
    auto dir = checked_folder(body, "LocalInstallDir", error);
    if (!dir) return reply(StatusCode::BadRequest, error);
    // Never into an installation or a folder of someone else's files: a failure report would
    // make the launcher delete this folder.
    if (is_plain_file(*dir / manifest_name))
        return reply(StatusCode::Failed, "Im Zielordner liegt bereits eine Installation");
    if (!missing_or_empty(*dir) && !is_plain_file(*dir / download_info_name))
        return reply(StatusCode::Failed, "Zielordner enthält fremde Dateien");
    std::error_code ec;
    fs::create_directories(dir->parent_path(), ec);
    if ((::mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST) || !is_plain_dir(*dir))
        return reply(StatusCode::Failed, "Zielordner kann nicht angelegt werden");
    if (job_touches(*dir) || (job_ && !job_->busy())) job_.reset();
    auto job = DownloadJob::create(
        {*dir, url, text_of(body, "Token"), text_of(body, "Version"), thread_amount(body)});
    job->start();
    job_ = std::move(job);
    log::info("download accepted into " + dir->string());
    return reply(StatusCode::Ok, "Download gestartet");
}

std::string Engine::on_continue(const json& body) {
    if (job_ && job_->busy()) return reply(StatusCode::BadRequest, "Es läuft bereits ein Vorgang");
    std::string error;
    auto dir = checked_folder(body, "LocalInstallDir", error);
    if (!dir) return reply(StatusCode::BadRequest, error);
    std::string token = text_of(body, "Token");
    int threads = thread_amount(body);
    if (auto* paused = dynamic_cast<DownloadJob*>(job_.get());
        paused && paused->dir() == *dir && paused->phase() == Job::Phase::Paused) {
        paused->resume(token, threads);
        return reply(StatusCode::Ok, "Download wird fortgesetzt");
    }
    auto job = DownloadJob::from_info(*dir, token, threads, config_, error);
    if (!job) {
        // The launcher starts its update loop on any reply: let it see the failure there.
        job_ = std::make_unique<FailedJob>(*dir, Activity::Download, error);
        return reply(StatusCode::Failed, error);
    }
    job->start();
    job_ = std::move(job);
    return reply(StatusCode::Ok, "Download wird fortgesetzt");
}

std::string Engine::on_pause() {
    if (!job_ || !job_->busy()) return reply(StatusCode::BadRequest, "Kein laufender Download");
    if (!job_->pausable())
        return reply(StatusCode::BadRequest, "Ein Patch kann nicht pausiert werden");
    if (job_->phase() != Job::Phase::Running)
        return reply(StatusCode::BadRequest, "Der Download wird gerade abgeschlossen");
    job_->halt(Job::PauseIt);
    return reply(StatusCode::Ok, "Pausiert");
}

std::string Engine::on_cancel() {
    if (!job_) return reply(StatusCode::Ok, "Kein Vorgang");
    if (job_->activity() == Activity::Patch && job_->phase() == Job::Phase::Finishing)
        return reply(StatusCode::BadRequest, "Der Patch wird gerade abgeschlossen");
    bool download = job_->activity() == Activity::Download;
    bool unfinished = job_->phase() != Job::Phase::Done;
    job_->halt(Job::CancelIt);
    fs::path dir = job_->dir();
    job_.reset();
    // A cancelled download leaves nothing behind; a cancelled patch rolled back by itself. Only
    // a folder that is plainly the download's own goes: its info file and no manifest, or empty.
    if (download && unfinished && is_plain_dir(dir) && !is_plain_file(dir / manifest_name)) {
        std::string error;
        if (missing_or_empty(dir)) {
            ::rmdir(dir.c_str());
        } else if (is_plain_file(dir / download_info_name)) {
            if (auto aside = rename_aside(dir, error)) delete_in_background(*aside);
        }
    }
    log::info("process cancelled");
    return reply(StatusCode::Ok, "Abgebrochen");
}

std::string Engine::on_delete(const json& body) {
    std::string error;
    auto dir = checked_folder(body, "LocalInstallDir", error);
    if (!dir) return reply(StatusCode::BadRequest, error);
    if (job_touches(*dir)) {
        if (job_->busy() && job_->activity() == Activity::Patch)
            return reply(StatusCode::BadRequest, "Der Ordner wird gerade gepatcht");
        job_->halt(Job::CancelIt);
        job_.reset();
    }
    struct stat st {};
    if (::lstat(dir->c_str(), &st) != 0 && errno == ENOENT)
        return reply(StatusCode::Ok, "Nichts zu löschen");
    if (!S_ISDIR(st.st_mode) ||
        (!is_plain_file(*dir / manifest_name) && !is_plain_file(*dir / download_info_name)))
        return reply(StatusCode::Failed, "Ordner ist keine Orvex-Installation");
    auto aside = rename_aside(*dir, error);
    if (!aside) return reply(StatusCode::Failed, "Löschen fehlgeschlagen: " + error);
    delete_in_background(*aside);
    log::info("deleting " + dir->string());
    return reply(StatusCode::Ok, "Gelöscht");
}

std::string Engine::on_patch(const json& body) {
    if (job_ && job_->busy()) return reply(StatusCode::BadRequest, "Es läuft bereits ein Vorgang");
    std::string error;
    auto from_dir = checked_folder(body, "LocalInstallDir", error);
    if (!from_dir) return reply(StatusCode::BadRequest, error);
    const json patch = body.value("PatchPath", json::object());
    if (!patch.is_object()) return reply(StatusCode::BadRequest, "PatchPath fehlt");
    std::string from = text_of(patch, "FromVersion"), to = text_of(patch, "ToVersion");
    PatchJob::Spec spec{*from_dir, {}, from, to, text_of(body, "Token"), {}, thread_amount(body)};
    // The launcher looks for the new version beside the old one, under its version text.
    bool name_ok = !to.empty() && to != "." && to != ".." && to.find('/') == std::string::npos &&
                   to.find('\0') == std::string::npos;
    if (from.empty() || !name_ok)
        return reply(StatusCode::BadRequest, "Ungültige Versionen im Patchpfad");
    spec.to_dir = from_dir->parent_path() / to;
    for (const auto& s : patch.value("Steps", json::array())) {
        PatchJob::Step step{text_of(s, "FromVersion"), text_of(s, "ToVersion"),
                            text_of(s, "DownloadPath"), text_of(s, "Sha256"),
                            s.value("CompressedSize", std::int64_t{0})};
        if (!same_origin(step.url, config_.download_server)) {
            log::warn("patch address outside the download server refused");
            return reply(StatusCode::BadRequest, "Patch-Adresse gehört nicht zum Download-Server");
        }
        spec.steps.push_back(std::move(step));
    }
    std::string failure;
    json installed = read_json_file(*from_dir / manifest_name);
    if (spec.steps.empty())
        failure = "Patchpfad ohne Schritte";
    else if (!installed.is_object() || installed.value("Version", "") != from)
        failure = "Im Ordner liegt nicht die Version " + from;
    else if (spec.steps.front().from != from || spec.steps.back().to != to)
        failure = "Patchschritte passen nicht zu " + from + " → " + to;
    else if (!missing_or_empty(spec.to_dir))
        failure = "Zielordner " + to + " existiert bereits";
    for (std::size_t i = 1; failure.empty() && i < spec.steps.size(); ++i)
        if (spec.steps[i].from != spec.steps[i - 1].to)
            failure = "Patchschritte sind nicht verkettet";
    if (job_ && !job_->busy()) job_.reset();
    if (!failure.empty()) {
        // A patch reports its failure through its completion; the installation stays as it is.
        job_ = std::make_unique<FailedJob>(*from_dir, Activity::Patch, failure);
        return reply(StatusCode::Ok, "Patch fehlgeschlagen");
    }
    auto job = std::make_unique<PatchJob>(std::move(spec));
    job->start();
    job_ = std::move(job);
    log::info("patch accepted: " + from + " -> " + to);
    return reply(StatusCode::Ok, "Patch gestartet");
}

std::string Engine::on_update() {
    if (!job_) return reply(StatusCode::Ok, "Bereit");
    if (job_->phase() == Job::Phase::Failed) return reply(StatusCode::Ok, job_->failure());
    return reply(StatusCode::Ok, job_->status().msg);
}

}  // namespace orvex::helper
