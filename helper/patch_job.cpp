#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fsops.hpp"
#include "helper_log.hpp"
#include "install.hpp"
#include "jobs.hpp"

namespace orvex::helper {
namespace fs = std::filesystem;
using nlohmann::json;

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
    Expected<Probe> probed = probe(step.url, spec_.token, stop_);
    if (stopped()) return false;
    if (!probed || probed->size <= 0) {
        fail(probed ? "Patch ohne Größe" : probed.error());
        return false;
    }
    const Probe& p = *probed;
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
    FetchResult r =
        fetch_ranges(step.url, spec_.token, fd, ranges_, m_, stop_, p.ranges, p.validator());
    ::close(fd);
    if (r.outcome != Outcome::Done) {
        if (r.outcome == Outcome::Failed) fail(r.error);
        if (r.outcome == Outcome::Changed && !stopped())
            fail("Patch " + step.from + " → " + step.to + " hat sich auf dem Server geändert");
        return false;
    }
    std::string expected = step.sha256;
    if (expected.empty()) {
        auto sum = get_text(step.url + ".sha256", spec_.token, 256, stop_);
        if (sum) expected = sum->substr(0, sum->find_first_of(" \t\r\n"));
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
    // A stopped patch leaves its staged copy to the one who stopped it, who answers first and
    // removes the copy after (a large copy takes long to remove).
    auto roll_back = [&] {
        if (stopped()) return;
        (void)remove_tree(staging_dir);
        forget_intent("stage", staging_dir);
        forget_intent("replace", staging_dir);
    };
    // An older helper's marked leftover goes; a folder of that name that is not the helper's is
    // someone else's and stays.
    if (marked_leftover(staging_dir)) (void)remove_tree(staging_dir);
    if (!missing_or_empty(staging_dir))
        return fail("Ordner " + staging_dir.filename().string() + " gehört nicht zum Helper");
    // Recorded before it exists: a helper killed from here on leaves a copy the next one removes.
    if (!note_intent("stage", staging_dir) ||
        (::mkdir(staging_dir.c_str(), 0755) != 0 && errno != EEXIST)) {
        roll_back();
        return fail("Patch-Ordner kann nicht angelegt werden");
    }
    set_phase(Phase::Running, "Kopiere " + spec_.from);
    if (auto copied = copy_tree(spec_.from_dir, staging_dir, &stop_); !copied) {
        roll_back();
        if (stopped()) return;
        return fail("Kopie der Installation fehlgeschlagen: " + copied.error());
    }
    // A mark that an older helper left in the installation is not carried into the new version.
    ::unlink((staging_dir / leftover_mark_name).c_str());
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
        if (auto applied = apply_patch_step(files[i], staging_dir, s.from, s.to, manifest, stop_);
            !applied) {
            roll_back();
            if (stopped()) return;
            return fail("Patch " + s.from + " → " + s.to + " fehlgeschlagen: " + applied.error());
        }
    }
    (void)remove_tree(work);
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
    // From here on the patch is carried through; the old folder goes only once the new one is
    // in place. A stop that came first rolls it back.
    if (!begin_finish("Schließe Patch ab")) return roll_back();
    // A helper killed in the finish leaves this record: the next one rolls the patch back while
    // the copy is still staged, and completes it (the old version goes) once it is in place.
    if (!note_intent("replace", staging_dir,
                     {{"Target", spec_.to_dir.string()}, {"Old", spec_.from_dir.string()}})) {
        roll_back();
        return fail("Patch-Ordner kann nicht angelegt werden");
    }
    forget_intent("stage", staging_dir);
    if (::rmdir(spec_.to_dir.c_str()) != 0 && errno != ENOENT) {
        roll_back();
        return fail("Zielordner " + spec_.to_dir.filename().string() + " ist nicht leer");
    }
    if (::renameat2(AT_FDCWD, staging_dir.c_str(), AT_FDCWD, spec_.to_dir.c_str(),
                    RENAME_NOREPLACE) != 0) {
        const int error = errno;
        roll_back();
        return fail(std::string("Neue Version kann nicht abgelegt werden: ") +
                    std::strerror(error));
    }
    // The old version goes aside at once and is removed by whoever can take the time: a large
    // one takes long, and a helper whose client left must not hold the pipe's lock for it.
    if (auto aside = rename_aside(spec_.from_dir)) {
        if (spec_.remove_later)
            spec_.remove_later(*aside);
        else if (remove_tree(*aside))
            forget_intent("remove", *aside);
    } else {
        log::warn("old version stays in place: " + aside.error());
    }
    forget_intent("replace", staging_dir);
    set_phase(Phase::Done, "Patch abgeschlossen");
    log::info("patch finished: " + spec_.from + " -> " + spec_.to + " in " + spec_.to_dir.string());
}

}  // namespace orvex::helper
