#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>

#include "fsops.hpp"
#include "helper_log.hpp"
#include "install.hpp"
#include "jobs.hpp"

namespace orvex::helper {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr const char* kPartFile = ".orvex-download/package.zip.part";
// The installation's manifest while the download's finish runs: in the work folder, under a name
// that no search for installations takes.
constexpr const char* kPendingManifest = ".orvex-download/orvex_manifest.pending";

std::string utc_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string gib(std::int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / 1e9);
    return buf;
}

std::string no_room(std::int64_t needed, std::int64_t free) {
    return "Nicht genügend Speicherplatz: " + gib(needed) + " benötigt, " + gib(free) + " frei";
}

// Saves the download state about once a second while ranges are fetched.
class PeriodicSave {
  public:
    explicit PeriodicSave(std::function<void()> save)
        : thread_([this, save = std::move(save)] {
              int ticks = 0;
              while (!done_.load()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  if (++ticks % 20 == 0 && !done_.load()) save();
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

// The helper's own entries by name and kind: it writes its info files as regular files and its
// work folder as a folder, so a link, a FIFO or a device under one of those names is not its own.
bool own_entry(const fs::directory_entry& entry) {
    const fs::path name = entry.path().filename();
    std::error_code ec;
    const fs::file_type type = entry.symlink_status(ec).type();
    if (ec) return false;
    // An older helper's mark, left by one killed while it renamed the folder aside, is its own too.
    if (name == download_info_name || name == download_info_tmp_name || name == leftover_mark_name)
        return type == fs::file_type::regular;
    return name == work_dir_name && type == fs::file_type::directory;
}
}  // namespace

std::vector<std::string> entries_besides_own(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (!own_entry(entry)) names.push_back(entry.path().filename().string());
    return names;
}

bool only_own_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    return !ec && entries_besides_own(dir).empty();
}

namespace {
// Removes the entries of `paths` (relative to `dir`) deepest first: files, the helper's work
// folder whole, and folders only once empty. The info files go last, and only when all else went:
// until then the folder is still known as a download's, which a later delete takes up. The last
// failure's text, if any.
std::string remove_paths(const fs::path& dir, const std::set<fs::path>& paths) {
    std::string error;
    auto remove = [&](const fs::path& rel) {
        const fs::path p = dir / rel;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        if (rel == work_dir_name) {
            if (auto removed = remove_tree(p); !removed) error = removed.error();
        } else if (S_ISDIR(st.st_mode)) {
            ::rmdir(p.c_str());
        } else if (::unlink(p.c_str()) != 0) {
            error = std::strerror(errno);
        }
    };
    for (auto it = paths.rbegin(); it != paths.rend(); ++it)
        if (*it != download_info_name && *it != download_info_tmp_name) remove(*it);
    if (!error.empty()) return error;
    for (const char* info : {download_info_tmp_name, download_info_name})
        if (paths.count(info)) remove(info);
    return error;
}

// What an unfinished download in `dir` wrote, relative to it: its info files, its work folder
// and what its archive unpacks.
std::set<fs::path> download_paths(const fs::path& dir) {
    std::set<fs::path> paths = archive_paths(dir / kPartFile);
    paths.insert(download_info_name);
    paths.insert(download_info_tmp_name);
    paths.insert(work_dir_name);
    paths.insert(leftover_mark_name);
    return paths;
}

// Every entry below `dir` is one of `paths` (the work folder counts whole).
bool holds_only(const fs::path& dir, const std::set<fs::path>& paths) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(dir);
        if (!paths.count(rel)) return false;
        if (rel == work_dir_name) it.disable_recursion_pending();
    }
    return !ec;
}
}  // namespace

orvex::Status remove_download(const fs::path& dir,
                              const std::function<void(const fs::path&)>& remove_later) {
    // A link put in the folder's place names someone else's folder: nothing in it is ours.
    if (!is_plain_dir(dir)) return unexpected(dir.string() + " is no folder");
    const std::set<fs::path> paths = download_paths(dir);
    // A large unpacked tree takes long to remove: the reply does not wait for it.
    if (remove_later && holds_only(dir, paths)) {
        if (auto aside = rename_aside(dir)) {
            remove_later(*aside);
            return {};
        }
    }
    std::string error = remove_paths(dir, paths);
    ::rmdir(dir.c_str());
    if (!error.empty()) return unexpected(error);
    return {};
}

bool complete_download(const fs::path& dir) {
    const fs::path pending = dir / kPendingManifest, manifest = dir / manifest_name;
    if (!is_plain_file(pending) && !is_plain_file(manifest)) return false;
    // The info file goes before the manifest comes: in between the folder is neither a download
    // nor an installation, never both (a paused download's cancel deletes its folder).
    ::unlink((dir / download_info_tmp_name).c_str());
    if (::unlink((dir / download_info_name).c_str()) != 0 && errno != ENOENT) return false;
    if (!is_plain_file(manifest) && ::rename(pending.c_str(), manifest.c_str()) != 0) return false;
    return remove_tree(dir / work_dir_name).has_value();
}

DownloadJob::~DownloadJob() {
    stop_ = CancelIt;
    // The thread writes through the folder's descriptor until it has ended.
    settle();
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

DownloadJob::DownloadJob(Spec spec) : Job(spec.dir), spec_(std::move(spec)) {
    dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::unique_ptr<DownloadJob> DownloadJob::create(Spec spec) {
    std::unique_ptr<DownloadJob> job(new DownloadJob(std::move(spec)));
    json info = read_json_file(job->dir_ / download_info_name);
    if (!info.is_object() || info.value("WebUrl", "") != job->spec_.url || !job->load_info(info)) {
        // Whatever partial download lay here was of something else: start afresh. Only what
        // that download wrote goes (its info, work folder and what its archive unpacked);
        // anything else in the folder may be the user's.
        (void)remove_paths(job->dir_, download_paths(job->dir_));
        job->ranges_.clear();
    }
    return job;
}

orvex::Expected<std::unique_ptr<DownloadJob>> DownloadJob::from_info(const fs::path& dir,
                                                                     const std::string& token,
                                                                     int threads,
                                                                     const Config& config) {
    json info = read_json_file(dir / download_info_name);
    if (!info.is_object())
        return unexpected(std::string("Kein unterbrochener Download in diesem Ordner"));
    Spec spec{dir, info.value("WebUrl", ""), token, info.value("Version", ""), threads};
    if (!same_origin(spec.url, config.download_server))
        return unexpected(std::string("Download-Adresse gehört nicht zum Download-Server"));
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
    std::vector<Range> ranges;
    {
        std::lock_guard g(m_);
        ranges = ranges_;
    }
    save_info(ranges);
}

void DownloadJob::save_info(const std::vector<Range>& ranges) {
    json info;
    {
        std::lock_guard g(m_);
        std::int64_t done = bytes_done(ranges);
        json saved = json::array();
        for (const auto& r : ranges) saved.push_back({r.start, r.next, r.end});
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
            {"Ranges", saved},
            {"UpdatedAt", utc_now()}};
        if (!spec_.version.empty()) info["Version"] = spec_.version;
    }
    if (!write_json_file(download_info_name, info, dir_fd_))
        log::warn("could not save download_info.json in " + dir_.string());
}

bool DownloadJob::rest_after_stop() {
    bool pause = stop_.load() == PauseIt;
    if (pause) {
        set_phase(Phase::Paused, "Pausiert");
        std::lock_guard g(m_);
        log::info("download paused at " + std::to_string(bytes_done(ranges_)) + " of " +
                  std::to_string(total_) + " bytes");
    }
    rest();
    return pause;
}

bool DownloadJob::interrupted() {
    if (!stopped()) return false;
    // What a pause saves here is on the disk already (loaded, or synced before).
    if (rest_after_stop() && !abandoned()) save_info();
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

void DownloadJob::discard() {
    if (auto removed = remove_download(dir_, nullptr); !removed)
        log::warn("download files stay in " + dir_.string() + ": " + removed.error());
}

void DownloadJob::fail_and_clean(std::string error) {
    // The partial download is of no use once it failed.
    discard();
    fail(std::move(error));
}

void DownloadJob::start_afresh(const std::string& why) {
    log::warn("download starts afresh: " + why);
    {
        std::lock_guard g(m_);
        ranges_.clear();
        etag_.clear();
    }
    if (++fresh_starts_ > 2) return fail_and_clean("Datei auf dem Download-Server ändert sich");
    run();
}

void DownloadJob::run() {
    // A finish that a killed helper began (or one of an older helper, which wrote the manifest
    // before it removed the info file): carried through.
    if (complete_download(dir_)) {
        set_phase(Phase::Done, "Download abgeschlossen");
        return;
    }
    // Stopped while the previous run was still saving.
    if (interrupted()) return;
    // The folder is known as a download's before the server is asked: a helper killed while it
    // waits leaves a download that can be continued, not an empty folder.
    save_info();
    Expected<Probe> probed = probe(spec_.url, spec_.token, stop_);
    if (interrupted()) return;
    if (!probed) return fail_and_clean(probed.error());
    const Probe& p = *probed;
    if (p.size <= 0) return fail_and_clean("Download-Server nennt keine Dateigröße");
    bool resuming;
    {
        std::lock_guard g(m_);
        // Only a validator the server vouches for lets earlier bytes stay: without one (or with
        // a weak ETag) a same-size replacement would be mixed in.
        const std::string validator = p.validator();
        resuming = !ranges_.empty() && !validator.empty() && validator == etag_ &&
                   p.size == total_ && p.ranges;
        if (!resuming) {
            total_ = p.size;
            etag_ = validator;
            ranges_ = p.ranges ? split_ranges(total_, spec_.threads)
                               : std::vector<Range>{{0, 0, total_ - 1}};
        } else {
            widen_ranges(ranges_, spec_.threads);
        }
    }
    if (p.uncompressed >= 0) uncompressed_ = p.uncompressed;
    if (uncompressed_ < 0) uncompressed_ = p.size * 3;
    auto sum = get_text(spec_.url + ".sha256", spec_.token, 256, stop_);
    if (interrupted()) return;
    if (sum) {
        sha256_ = sum->substr(0, sum->find_first_of(" \t\r\n"));
        std::transform(sha256_.begin(), sha256_.end(), sha256_.begin(), ::tolower);
    } else if (sum.error().status >= 400) {
        // Whatever the error and its page: the server offers no checksum for this file.
        sha256_.clear();
        log::info("no checksum offered for the download; checking its size only");
    } else {
        return fail_and_clean(sum.error().text);
    }
    std::int64_t remaining = total_ - bytes_done(ranges_);
    std::int64_t free = free_bytes(dir_);
    if (free >= 0 && free < remaining + uncompressed_)
        return fail_and_clean(no_room(remaining + uncompressed_, free));
    if (!make_dirs_below(dir_, dir_ / work_dir_name))
        return fail_and_clean("Download-Ordner kann nicht angelegt werden");
    // A fresh start replaces the part file: what an earlier unpack of it wrote goes first, while
    // the archive still tells what that was.
    if (!resuming) (void)remove_paths(dir_, archive_paths(dir_ / kPartFile));
    int fd = open_part(dir_ / kPartFile, total_, resuming);
    if (fd < 0) return fail_and_clean("Download-Datei kann nicht angelegt werden");
    save_info();
    set_phase(Phase::Running, "Lade herunter (" + std::to_string(spec_.threads) + " Verbindungen)");
    log::info("download " + std::string(resuming ? "resumed" : "started") + " with " +
              std::to_string(spec_.threads) + " threads into " + dir_.string());
    // The info file claims only bytes that are on the disk: each save syncs the part file
    // before it writes the ranges it had seen before the sync.
    auto save_durable = [this, fd] {
        std::vector<Range> ranges;
        {
            std::lock_guard g(m_);
            ranges = ranges_;
        }
        if (::fdatasync(fd) != 0) {
            log::warn("could not sync the download file in " + dir_.string());
            return;
        }
        if (!abandoned()) save_info(ranges);
    };
    FetchResult r;
    {
        auto saver = std::make_unique<PeriodicSave>(save_durable);
        r = fetch_ranges(spec_.url, spec_.token, fd, ranges_, m_, stop_, p.ranges, etag_);
        if (r.outcome == Outcome::Stopped) {
            // The reply comes first; on a busy disk the sync may take seconds.
            bool pause = rest_after_stop();
            saver.reset();
            if (pause && !abandoned()) save_durable();
            ::close(fd);
            return;
        }
    }
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (r.outcome == Outcome::Failed) return fail_and_clean(r.error);
    if (r.outcome == Outcome::Changed) return start_afresh("the file changed on the server");
    if (!synced) return fail_and_clean("Download-Datei kann nicht gespeichert werden");
    save_info();

    set_phase(Phase::Finishing, "Prüfe Download");
    std::string digest = sha256_.empty() ? std::string() : sha256_file(dir_ / kPartFile, &stop_);
    if (interrupted()) return;
    if (digest != sha256_) {
        // A validator that stayed the same over a replacement (a copy that kept the date and the
        // size) mixed two files: the whole file once more, before the check counts.
        if (resuming) return start_afresh("the resumed download does not match its checksum");
        return fail_and_clean("Prüfsumme des Downloads stimmt nicht");
    }
    // The sizes the entries record are what the unpacking writes, so the space is checked again
    // with them: the server's size header was a first guess, and a plain web server sends none.
    auto recorded = recorded_size(dir_ / kPartFile);
    if (!recorded) {
        if (resuming) return start_afresh("the resumed download does not unpack");
        return fail_and_clean("Entpacken fehlgeschlagen: " + recorded.error());
    }
    if (std::int64_t room = free_bytes(dir_); room >= 0 && room < *recorded)
        return fail_and_clean(no_room(*recorded, room));
    set_phase(Phase::Finishing, "Entpacke");
    Extracted ex;
    if (auto extracted = extract_product(dir_ / kPartFile, dir_, *recorded, stop_, ex);
        !extracted) {
        if (interrupted()) return;
        if (resuming) return start_afresh("the resumed download does not unpack");
        return fail_and_clean("Entpacken fehlgeschlagen: " + extracted.error());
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
    // The manifest waits beside the archive; from the record on, the finish is carried through,
    // by the next helper when this one is killed.
    if (!write_json_file(kPendingManifest, manifest, dir_fd_))
        return fail_and_clean("Manifest kann nicht geschrieben werden");
    if (!note_intent("finish", dir_))
        log::warn("the finish in " + dir_.string() + " is not recorded");
    if (!complete_download(dir_)) return fail("Manifest kann nicht geschrieben werden");
    forget_intent("finish", dir_);
    set_phase(Phase::Done, "Download abgeschlossen");
    log::info("download finished: " + dir_.string());
}

}  // namespace orvex::helper
