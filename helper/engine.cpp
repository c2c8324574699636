#include "engine.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "fsops.hpp"
#include "helper_log.hpp"
#include "install.hpp"

namespace orvex::helper {
namespace fs = std::filesystem;
using nlohmann::json;
namespace member = helper_protocol::member;

namespace {
// The folder a request names in LocalInstallDir, checked (see checked_folder).
orvex::Expected<fs::path> install_dir(const std::string& text) {
    if (text.empty()) return orvex::unexpected(std::string(member::local_install_dir) + " fehlt");
    return checked_folder(text);
}
}  // namespace

Engine::Engine(Config config) : config_(std::move(config)) {
    // What killed helpers left is taken up before the first request reads the folders.
    sweep_leftovers({});
}

Engine::~Engine() {
    stop_jobs();
    finish_deletes();
}

void Engine::stop_jobs() {
    if (job_ && job_->busy()) {
        bool download = job_->activity() == Activity::Download;
        log::info(download ? "client left: pausing the download" : "client left: rolling back");
        job_->halt(download ? Job::PauseIt : Job::CancelIt);
        // Removed while the next helper may already serve the pipe (see finish_deletes).
        remove_staged_copy();
    }
    if (job_) job_->settle();
    for (auto& job : dropped_)
        if (!job->abandoned()) job->settle();
}

void Engine::remove_staged_copy() {
    auto* patch = dynamic_cast<PatchJob*>(job_.get());
    if (!patch) return;
    const fs::path staged = patch->staging();
    // What stays keeps its record: the next helper tries again.
    if (is_plain_dir(staged) && !remove_aside(staged)) return;
    forget_intent("stage", staged);
    forget_intent("replace", staged);
}

bool Engine::remove_aside(const fs::path& dir) {
    auto aside = rename_aside(dir);
    if (!aside) {
        log::warn(dir.string() + " stays: " + aside.error());
        return false;
    }
    swept_.insert(*aside);
    delete_in_background(*aside);
    return true;
}

void Engine::finish_deletes() {
    dropped_.clear();
    while (true) {
        std::vector<std::thread> running;
        {
            std::lock_guard g(deleters_m_);
            running.swap(deleters_);
        }
        if (running.empty()) break;
        for (auto& t : running) t.join();
    }
}

void Engine::drop_job(bool abandon) {
    if (!job_) return;
    if (abandon) job_->abandon();
    dropped_.push_back(std::move(job_));
}

void Engine::settle_dropped(const fs::path& dir) {
    // An abandoned job writes nothing more into the folder's name (only through its own
    // descriptor of the folder, which a delete has renamed aside).
    std::erase_if(dropped_, [&](const std::unique_ptr<Job>& job) {
        return job->dir() == dir && !job->abandoned();
    });
}

namespace {
bool process_alive(long pid) {
    return pid > 0 && pid <= INT_MAX && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The pid in ".<name>.deleting-<pid>-<n>", or -1 for a name of another form.
long deleting_pid(const std::string& name) {
    auto at = name.rfind(".deleting-");
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at == 0) return -1;
    std::string rest = name.substr(at + 10);
    auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size()) return -1;
    auto digits = [](const std::string& t) {
        return !t.empty() && t.size() < 12 &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return -1;
    return std::stol(rest.substr(0, dash));
}

bool staging_name(const std::string& name) {
    return name.size() > 10 && name[0] == '.' && name.ends_with(".patching");
}
}  // namespace

void Engine::take_up(const Intent& left) {
    const fs::path& p = left.path;
    const std::string name = p.filename().string();
    if (left.kind == "remove") {
        // Only a name the helper gives: a damaged record must not name a user's folder.
        if (deleting_pid(name) > 0 && is_plain_dir(p)) {
            log::info("removing a leftover of an earlier helper: " + p.string());
            swept_.insert(p);
            delete_in_background(p);  // forgets the record once it is gone
            return;
        }
    } else if ((left.kind == "stage" || left.kind == "replace") && staging_name(name)) {
        if (is_plain_dir(p)) {
            // Still staged: the patch had not ended, the old version is whole. Rolled back.
            log::info("removing a leftover of an earlier helper: " + p.string());
            if (!remove_aside(p)) return;
        } else if (left.kind == "replace") {
            // The copy had become the new version: the patch ends as it would have, the old
            // version goes.
            const fs::path target = left.record.value("Target", ""),
                           old = left.record.value("Old", "");
            if (target.parent_path() == p.parent_path() && old.parent_path() == p.parent_path() &&
                is_plain_file(target / manifest_name) && is_plain_file(old / manifest_name)) {
                log::info("completing a patch of an earlier helper: " + target.string());
                if (!remove_aside(old)) return;
            }
        }
    } else if (left.kind == "finish") {
        if (complete_download(p))
            log::info("completed a download of an earlier helper: " + p.string());
    }
    forget_intent(left.kind, p);
}

void Engine::sweep_leftovers(const fs::path& base) {
    for (const Intent& left : left_intents())
        if (!swept_.count(left.path) && !job_touches(left.path)) take_up(left);
    if (base.empty()) return;
    // What older helpers left: they marked their folders instead of recording them.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        const fs::path p = entry.path();
        const std::string name = p.filename().string();
        // Only what a helper marked as its own: the same names may be a user's folders.
        if (name.size() < 2 || name[0] != '.' || !marked_leftover(p) || swept_.count(p)) continue;
        bool staged = staging_name(name) && !job_touches(p);
        long pid = deleting_pid(name);
        // A folder renamed aside by a helper that still runs is that helper's to remove.
        bool aside = pid > 0 && pid != ::getpid() && !process_alive(pid);
        if (!staged && !aside) continue;
        log::info("removing a leftover of an earlier helper: " + p.string());
        if (staged) {
            remove_aside(p);
        } else {
            swept_.insert(p);
            delete_in_background(p);
        }
    }
}

std::string Engine::reply(StatusCode code, std::string_view msg, bool with_status) {
    std::optional<ProcessStatus> status;
    if (with_status) status = job_ ? job_->status() : ProcessStatus{};
    return make_reply(code, msg, status);
}

std::string Engine::handle(std::string_view line, bool& exit_after) {
    exit_after = false;
    try {
        // Inside: a member of the wrong type that the record cannot take throws.
        auto request = parse_request(line);
        if (!request) {
            log::warn("bad request: " + request.error());
            return make_reply(StatusCode::BadRequest, request.error(), std::nullopt);
        }
        if (kind_of(*request) != RequestKind::Update)
            log::info("request: " + std::string(kind_name(kind_of(*request))));
        exit_after = std::holds_alternative<request::Exit>(*request);
        return std::visit([this](const auto& r) { return on(r); }, *request);
    } catch (const std::exception& e) {
        log::error(std::string("request failed: ") + e.what());
        return make_reply(StatusCode::Failed, "Interner Fehler", std::nullopt);
    }
}

std::string Engine::on(const request::Exit&) {
    return reply(StatusCode::Ok, "Helper beendet sich");
}

bool Engine::job_touches(const fs::path& dir) {
    if (!job_) return false;
    if (job_->dir() == dir) return true;
    if (auto* patch = dynamic_cast<PatchJob*>(job_.get()))
        return patch->spec().to_dir == dir || patch->staging() == dir;
    return false;
}

void Engine::delete_in_background(const fs::path& aside) {
    std::lock_guard g(deleters_m_);
    deleters_.emplace_back([aside] {
        // What cannot be removed keeps its record: the next helper tries again.
        if (auto removed = remove_tree(aside); !removed)
            log::warn("delete incomplete: " + removed.error());
        else
            forget_intent("remove", aside);
    });
}

std::string Engine::on(const request::Download& r) {
    if (job_ && job_->busy()) return reply(StatusCode::BadRequest, "Es läuft bereits ein Vorgang");
    const std::string& url = r.web_url;
    if (!same_origin(url, config_.download_server)) {
        log::warn("download address outside the download server refused");
        return reply(StatusCode::BadRequest, "Download-Adresse gehört nicht zum Download-Server");
    }
    auto dir = install_dir(r.local_install_dir);
    if (!dir) return reply(StatusCode::BadRequest, dir.error());
    // A finish that a killed helper began is carried through before the folder is judged.
    sweep_leftovers({});
    // Never into an installation or a folder of someone else's files: a failure report would
    // make the launcher delete this folder.
    if (is_plain_file(*dir / manifest_name))
        return reply(StatusCode::Failed, "Im Zielordner liegt bereits eine Installation");
    if (!missing_or_empty(*dir) && !is_plain_file(*dir / download_info_name) &&
        !only_own_files(*dir))
        return reply(StatusCode::Failed, "Zielordner enthält fremde Dateien");
    std::error_code ec;
    fs::create_directories(dir->parent_path(), ec);
    if ((::mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST) || !is_plain_dir(*dir))
        return reply(StatusCode::Failed, "Zielordner kann nicht angelegt werden");
    if (job_touches(*dir) || (job_ && !job_->busy())) drop_job(false);
    settle_dropped(*dir);
    sweep_leftovers(dir->parent_path());
    auto job = DownloadJob::create({*dir, url, r.token, r.version, r.thread_amount});
    job->start();
    job_ = std::move(job);
    log::info("download accepted into " + dir->string());
    return reply(StatusCode::Ok, "Download gestartet");
}

std::string Engine::on(const request::Continue& r) {
    if (job_ && job_->busy()) return reply(StatusCode::BadRequest, "Es läuft bereits ein Vorgang");
    auto dir = install_dir(r.local_install_dir);
    if (!dir) return reply(StatusCode::BadRequest, dir.error());
    const std::string& token = r.token;
    int threads = r.thread_amount;
    if (auto* paused = dynamic_cast<DownloadJob*>(job_.get());
        paused && paused->dir() == *dir && paused->phase() == Job::Phase::Paused) {
        paused->resume(token, threads);
        return reply(StatusCode::Ok, "Download wird fortgesetzt");
    }
    drop_job(false);
    settle_dropped(*dir);
    sweep_leftovers(dir->parent_path());
    // A download whose finish a killed helper began has ended by now: the launcher learns it as
    // from the download itself.
    if (is_plain_file(*dir / manifest_name) && !is_plain_file(*dir / download_info_name)) {
        job_ = std::make_unique<ReportJob>(*dir, Activity::Download, ReportJob::Ended,
                                           "Download abgeschlossen");
        return reply(StatusCode::Ok, "Download wird fortgesetzt");
    }
    auto job = DownloadJob::from_info(*dir, token, threads, config_);
    if (!job) {
        // The launcher starts its update loop on any reply: let it see the failure there.
        job_ =
            std::make_unique<ReportJob>(*dir, Activity::Download, ReportJob::Failed, job.error());
        return reply(StatusCode::Failed, job.error());
    }
    (*job)->start();
    job_ = std::move(*job);
    return reply(StatusCode::Ok, "Download wird fortgesetzt");
}

std::string Engine::on(const request::Pause&) {
    if (!job_ || !job_->busy()) return reply(StatusCode::BadRequest, "Kein laufender Download");
    if (!job_->pausable())
        return reply(StatusCode::BadRequest, "Ein Patch kann nicht pausiert werden");
    if (job_->phase() != Job::Phase::Running)
        return reply(StatusCode::BadRequest, "Der Download wird gerade abgeschlossen");
    job_->halt(Job::PauseIt);
    return reply(StatusCode::Ok, "Pausiert");
}

std::string Engine::on(const request::Cancel&) {
    if (!job_) return reply(StatusCode::Ok, "Kein Vorgang");
    // A patch that has begun its finish is carried through; the check and the stop are one step
    // with the patch's own check before its finish, so a cancel never races past it.
    if (job_->activity() == Activity::Patch && !job_->stop_unless_finishing(Job::CancelIt))
        return reply(StatusCode::BadRequest, "Der Patch wird gerade abgeschlossen");
    // Stops within a piece of a file; a stopped patch's copy is removed after the reply.
    job_->halt(Job::CancelIt);
    if (job_->phase() == Job::Phase::Done) {
        // It had ended, or ended before the stop took: nothing was cancelled and its result
        // stays, as the status in this reply tells.
        log::info("cancel came after the process had finished");
        return reply(StatusCode::BadRequest, "Der Vorgang ist bereits abgeschlossen");
    }
    // Saves nothing more from here on.
    job_->abandon();
    remove_staged_copy();
    fs::path dir = job_->dir();
    // Only a download removes what it wrote; a failed continue or a patch wrote nothing there.
    // What else the folder holds (a user's files added while it was paused) stays.
    bool download = dynamic_cast<DownloadJob*>(job_.get()) && is_plain_dir(dir) &&
                    !is_plain_file(dir / manifest_name);
    drop_job(true);
    if (download) {
        if (auto removed = remove_download(
                dir, [this](const fs::path& aside) { delete_in_background(aside); });
            !removed)
            log::warn("download files stay in " + dir.string() + ": " + removed.error());
    }
    log::info("process cancelled");
    return reply(StatusCode::Ok, "Abgebrochen");
}

std::string Engine::on(const request::Delete& r) {
    auto dir = install_dir(r.local_install_dir);
    if (!dir) return reply(StatusCode::BadRequest, dir.error());
    if (job_touches(*dir)) {
        if (job_->busy() && job_->activity() == Activity::Patch)
            return reply(StatusCode::BadRequest, "Der Ordner wird gerade gepatcht");
        job_->halt(Job::CancelIt);
        drop_job(true);
    }
    sweep_leftovers(dir->parent_path());
    struct stat st {};
    if (::lstat(dir->c_str(), &st) != 0 && errno == ENOENT)
        return reply(StatusCode::Ok, "Nichts zu löschen");
    bool installed = S_ISDIR(st.st_mode) && is_plain_file(*dir / manifest_name);
    bool unfinished = S_ISDIR(st.st_mode) && !installed && is_plain_file(*dir / download_info_name);
    if (!installed && !unfinished && !(S_ISDIR(st.st_mode) && only_own_files(*dir)))
        return reply(StatusCode::Failed, "Ordner ist keine Orvex-Installation");
    // An unfinished download's folder loses what the download wrote; anything else stays.
    if (unfinished) {
        if (auto removed = remove_download(
                *dir, [this](const fs::path& aside) { delete_in_background(aside); });
            !removed)
            return reply(StatusCode::Failed, "Löschen fehlgeschlagen: " + removed.error());
        log::info("deleting the download files in " + dir->string());
        return reply(StatusCode::Ok, "Gelöscht");
    }
    auto aside = rename_aside(*dir);
    if (!aside) return reply(StatusCode::Failed, "Löschen fehlgeschlagen: " + aside.error());
    delete_in_background(*aside);
    log::info("deleting " + dir->string());
    return reply(StatusCode::Ok, "Gelöscht");
}

std::string Engine::on(const request::PatchPath& r) {
    if (job_ && job_->busy()) return reply(StatusCode::BadRequest, "Es läuft bereits ein Vorgang");
    auto from_dir = install_dir(r.local_install_dir);
    if (!from_dir) return reply(StatusCode::BadRequest, from_dir.error());
    if (!r.patch_path) return reply(StatusCode::BadRequest, "PatchPath fehlt");
    const part::PatchPath& patch = *r.patch_path;
    const std::string &from = patch.from_version, &to = patch.to_version;
    PatchJob::Spec spec{*from_dir, {}, from, to, r.token, {}, r.thread_amount};
    // The launcher looks for the new version beside the old one, under its version text.
    bool name_ok = !to.empty() && to != "." && to != ".." && to.find('/') == std::string::npos &&
                   to.find('\0') == std::string::npos;
    if (from.empty() || !name_ok)
        return reply(StatusCode::BadRequest, "Ungültige Versionen im Patchpfad");
    spec.to_dir = from_dir->parent_path() / to;
    for (const part::PatchStep& s : patch.steps) {
        PatchJob::Step step{s.from_version, s.to_version, s.download_path, s.sha256,
                            s.compressed_size};
        if (!same_origin(step.url, config_.download_server)) {
            log::warn("patch address outside the download server refused");
            return reply(StatusCode::BadRequest, "Patch-Adresse gehört nicht zum Download-Server");
        }
        spec.steps.push_back(std::move(step));
    }
    // A patch that a killed helper left half done is ended or undone before this one is judged.
    sweep_leftovers({});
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
    if (job_ && !job_->busy()) drop_job(false);
    sweep_leftovers(from_dir->parent_path());
    if (!failure.empty()) {
        // A patch reports its failure through its completion; the installation stays as it is.
        job_ = std::make_unique<ReportJob>(*from_dir, Activity::Patch, ReportJob::Failed, failure);
        return reply(StatusCode::Ok, "Patch fehlgeschlagen");
    }
    spec.remove_later = [this](const fs::path& aside) { delete_in_background(aside); };
    auto job = std::make_unique<PatchJob>(std::move(spec));
    job->start();
    job_ = std::move(job);
    log::info("patch accepted: " + from + " -> " + to);
    return reply(StatusCode::Ok, "Patch gestartet");
}

std::string Engine::on(const request::Update&) {
    if (!job_) return reply(StatusCode::Ok, "Bereit");
    if (job_->phase() == Job::Phase::Failed) return reply(StatusCode::Ok, job_->failure());
    return reply(StatusCode::Ok, job_->status().msg);
}

}  // namespace orvex::helper
