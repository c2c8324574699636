/*
 * Unpacks zip archives into installation folders and applies patch steps to a staged copy.
 * ArchiveFile reads the archive through a descriptor. open_archive checks every entry and refuses
 * link entries before anything is written. place turns each entry name into a path below the
 * target, creating its parents, and write_entry streams an entry into a regular file while
 * counting bytes against a cap and watching the stop flag. archive_paths and recorded_size only
 * read the archive, while extract_product and apply_patch_step write through these helpers.
 */
#include "install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>

#include "fsops.hpp"
#include "zip/zip.hpp"

namespace orvex::helper {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
// The archive file, read through its descriptor and never mapped: a file cut short or failing
// to read while it is unpacked fails the unpacking instead of ending the helper with a signal.
class ArchiveFile {
  public:
    // An empty file, or one that cannot be opened, leaves the object false, and open_archive turns
    // that into an error.
    explicit ArchiveFile(const fs::path& file) {
        int fd = open_own_file(file, O_RDONLY).value_or(-1);
        if (fd < 0) return;
        auto opened = zip::InputFile::adopt(fd);
        if (opened && opened->size() > 0) file_.emplace(std::move(*opened));
    }
    explicit operator bool() const { return file_.has_value(); }
    const zip::InputFile& file() const { return *file_; }

  private:
    std::optional<zip::InputFile> file_;
};

// A high byte of 3 in version_made_by marks a Unix-made entry, whose upper 16 bits of external
// attributes hold the Unix mode. Entries made on other hosts never count as links.
bool is_link_entry(const zip::Entry& e) {
    return (e.version_made_by >> 8) == 3 && ((e.external_attributes >> 16) & S_IFMT) == S_IFLNK;
}

// A linear search in which the first entry with exactly that name wins, so a later duplicate is
// never found.
std::optional<std::size_t> find_entry(const zip::Archive& a, std::string_view name) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a.entry(i).name == name) return i;
    return std::nullopt;
}

// The 16 MiB limit (16 << 20 = 16,777,216 bytes) applies to the size the entry records, before
// anything is inflated, because the whole entry is held in memory.
orvex::Expected<std::string> read_entry(const zip::Archive& a, std::size_t i) {
    if (a.entry(i).uncompressed_size > (16u << 20)) return orvex::unexpected("Eintrag zu groß");
    std::string out;
    auto st = a.extract(i, [&](std::span<const std::uint8_t> d) -> zip::Status {
        out.append(reinterpret_cast<const char*>(d.data()), d.size());
        return {};
    });
    if (!st) return orvex::unexpected(std::move(st.error().text));
    return out;
}

// Writes entry `i` to `target` (a new or replaced regular file, never through a link).
orvex::Status write_entry(const zip::Archive& a, std::size_t i, const fs::path& target, mode_t mode,
                          const std::atomic<int>* stop, std::int64_t& written, std::int64_t cap) {
    // lstat sees a link at the target as a link rather than as what it points to, so a link or a
    // folder fails. A missing target is fine.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return unexpected("Ziel ist keine Datei: " + target.filename().string());
    auto file = open_own_file(target, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!file) return unexpected("Datei kann nicht geschrieben werden: " + file.error().text);
    const int fd = *file;
    auto status = a.extract(i, [&](std::span<const std::uint8_t> d) -> zip::Status {
        // `written` is the caller's counter: extract_product shares one across all entries, so
        // `cap` bounds the whole archive. With a cap of 100, entries of 60 and 50 bytes fail
        // inside the second entry once the total reaches 110.
        written += static_cast<std::int64_t>(d.size());
        if (written > cap)
            return unexpected(zip::Error::writer("Archiv entpackt mehr als angegeben"));
        // A stored entry comes as one piece however large it is: the stop is looked at between
        // slices of it, so a cancel never waits for the whole entry to reach the disk.
        std::size_t done = 0;
        while (done < d.size()) {
            if (stop && stop->load()) return unexpected(zip::Error::writer("abgebrochen"));
            // A 10 MiB piece is written as 4, 4 and 2 MiB, with the stop checked before each
            // slice.
            std::size_t slice = std::min(d.size() - done, stop_check_bytes);
            ssize_t k = ::write(fd, d.data() + done, slice);
            // An interrupted write is retried, and a short write only advances `done`, so the loop
            // continues with the rest.
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return unexpected(zip::Error::from_errno(errno));
            done += static_cast<std::size_t>(k);
        }
        return {};
    });
    // The descriptor is closed before the status is checked, so it is released on every path.
    // chmod follows because the open mode applies only to a newly created file and is reduced by
    // the umask.
    bool closed = ::close(fd) == 0;
    if (!status) return unexpected(std::move(status.error().text));
    ::chmod(target.c_str(), mode);
    if (!closed) return unexpected("Datei kann nicht geschrieben werden");
    return {};
}

// A name below the target that is one of the helper's own files.
bool helpers_own(const std::vector<std::string>& parts) {
    // The work folder is reserved with everything below it, but the manifest and info file only at
    // the top level, so "sub/download_info.json" is allowed. `parts` must not be empty.
    return parts[0] == work_dir_name ||
           (parts.size() == 1 && (parts[0] == download_info_name || parts[0] == manifest_name));
}

// The safe target of an archive name below `dir`, its parents created; an error when the name
// climbs out or touches the helper's own files. A path can be made from a text, so every error
// goes through unexpected().
orvex::Expected<fs::path> place(const fs::path& dir, std::string_view name, bool reserve_own) {
    // Names in messages are cut to 80 characters.
    auto parts = zip::enclosed_components(name);
    if (!parts || parts->empty())
        return orvex::unexpected("Unzulässiger Name im Archiv: " + std::string(name.substr(0, 80)));
    if (reserve_own && helpers_own(*parts)) {
        return orvex::unexpected("Archiv überschreibt Dateien des Helpers: " +
                                 std::string(name.substr(0, 80)));
    }
    fs::path target = dir;
    for (const auto& p : *parts) target /= p;
    if (!make_dirs_below(dir, target.parent_path())) {
        return orvex::unexpected("Ordner kann nicht angelegt werden: " +
                                 target.parent_path().filename().string());
    }
    return target;
}

// The archive in `map`'s file, which must outlive it.
orvex::Expected<zip::Archive> open_archive(const ArchiveFile& map) {
    // check_all runs over the whole archive before the first write, so a bad entry near the end
    // fails the unpacking before anything reaches the disk.
    if (!map) return unexpected(std::string("Archiv kann nicht gelesen werden"));
    auto opened = zip::Archive::open(map.file());
    if (!opened) return unexpected(std::move(opened.error().text));
    if (auto st = zip::check_all(*opened); !st) return unexpected(std::move(st.error().text));
    for (const auto& e : opened->entries()) {
        if (is_link_entry(e))
            return unexpected("Archiv enthält eine Verknüpfung: " + e.name.substr(0, 80));
    }
    return std::move(*opened);
}
}  // namespace

// Opens without check_all or the link check, so this can list paths for an archive that unpacking
// would refuse. Each prefix is inserted: "a/b/c.txt" adds "a", "a/b" and "a/b/c.txt".
std::set<fs::path> archive_paths(const fs::path& file) {
    std::set<fs::path> paths;
    ArchiveFile map(file);
    if (!map) return paths;
    auto archive = zip::Archive::open(map.file());
    if (!archive) return paths;
    for (const auto& e : archive->entries()) {
        // Only what unpacking would write.
        auto parts = zip::enclosed_components(e.name);
        if (!parts || parts->empty() || helpers_own(*parts)) continue;
        fs::path at;
        for (const auto& p : *parts) paths.insert(at /= p);
    }
    return paths;
}

// Folders and the manifest are left out, because unpacking reads the manifest instead of writing
// it. Going through open_archive, an archive that unpacking would refuse fails here too.
orvex::Expected<std::int64_t> recorded_size(const fs::path& file) {
    ArchiveFile map(file);
    auto archive = open_archive(map);
    if (!archive) return unexpected(archive.error());
    std::int64_t bytes = 0;
    for (const auto& e : archive->entries())
        if (!e.is_dir() && e.name != manifest_name)
            bytes += static_cast<std::int64_t>(e.uncompressed_size);
    return bytes;
}

// The manifest starts out discarded and stays so when the entry is missing or is not valid JSON.
// If several entries carry its name, the last one wins. Files written before a failure stay in
// `dir`.
orvex::Status extract_product(const fs::path& file, const fs::path& dir, std::int64_t size_cap,
                              const std::atomic<int>& stop, Extracted& out) {
    ArchiveFile map(file);
    auto archive = open_archive(map);
    if (!archive) return unexpected(archive.error());
    out.manifest = json(json::value_t::discarded);
    for (std::size_t i = 0; i < archive->size(); ++i) {
        const zip::Entry& e = archive->entry(i);
        if (stop.load()) {
            return unexpected("abgebrochen");
        }
        if (e.name == manifest_name) {
            auto text = read_entry(*archive, i);
            if (!text) return unexpected(text.error());
            out.manifest = json::parse(*text, nullptr, false);
            continue;
        }
        auto target = place(dir, e.name, true);
        if (!target) return unexpected(target.error());
        if (e.is_dir()) {
            if (!make_dirs_below(dir, *target)) {
                return unexpected("Ordner kann nicht angelegt werden");
            }
            continue;
        }
        // Only "Orvex.exe" directly in `dir` becomes 0755; "sub/Orvex.exe" gets 0644.
        mode_t mode =
            target->filename() == product_exe_name && target->parent_path() == dir ? 0755 : 0644;
        if (auto wrote = write_entry(*archive, i, *target, mode, &stop, out.bytes, size_cap);
            !wrote)
            return unexpected(wrote.error());
    }
    return {};
}

// The steps run in a fixed order: Require hashes are checked, then Remove, then Put, then the
// manifest, so a copy that differs is refused before any file changes.
orvex::Status apply_patch_step(const fs::path& file, const fs::path& staging,
                               const std::string& from, const std::string& to, json& manifest,
                               const std::atomic<int>& stop) {
    ArchiveFile map(file);
    auto archive = open_archive(map);
    if (!archive) return unexpected(archive.error());
    auto info_index = find_entry(*archive, "orvex_patch.json");
    if (!info_index) return unexpected("Patch ohne orvex_patch.json");
    // An unreadable description counts as none.
    auto text = read_entry(*archive, *info_index);
    if (!text) return unexpected("Patch ohne orvex_patch.json");
    json info = json::parse(*text, nullptr, false);
    auto text_at = [&](const char* key) {
        auto it = info.is_object() ? info.find(key) : info.end();
        return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text_at("FromVersion") != from || text_at("ToVersion") != to) {
        return unexpected("Patch passt nicht zu " + from + " → " + to);
    }
    // Entries are {"Path", "Sha256", "Size"} records (Remove may list plain paths); anything else
    // makes the patch invalid rather than guessed at.
    auto path_of = [](const json& item) -> std::string {
        if (item.is_string()) return item.get<std::string>();
        auto p = item.is_object() ? item.find("Path") : item.end();
        return p != item.end() && p->is_string() ? p->get<std::string>() : std::string();
    };
    auto sha_of = [](const json& item) -> std::string {
        auto p = item.is_object() ? item.find("Sha256") : item.end();
        return p != item.end() && p->is_string() ? p->get<std::string>() : std::string();
    };
    // A missing list, or one that is not an array, yields an empty array, and that step does
    // nothing.
    auto list_of = [&](const char* key) {
        auto it = info.find(key);
        return it != info.end() && it->is_array() ? *it : json::array();
    };
    for (const auto& req : list_of("Require")) {
        auto target = place(staging, path_of(req), true);
        if (!target) return unexpected(target.error());
        if (!is_plain_file(*target) || sha256_file(*target, &stop) != sha_of(req)) {
            return unexpected("Installation weicht ab: " + path_of(req));
        }
    }
    for (const auto& rem : list_of("Remove")) {
        auto target = place(staging, path_of(rem), true);
        if (!target) return unexpected(target.error());
        // Only regular files are removed; a missing target or one that is not a regular file is
        // passed over without error.
        if (is_plain_file(*target) && ::unlink(target->c_str()) != 0) {
            return unexpected("Datei kann nicht entfernt werden: " + path_of(rem));
        }
    }
    for (const auto& put : list_of("Put")) {
        std::string rel = path_of(put);
        // The new content lives in the archive under "files/" plus the listed path. place runs
        // before the source check, so an unsafe name is reported as such.
        auto source = find_entry(*archive, "files/" + rel);
        auto target = place(staging, rel, true);
        if (!target) return unexpected(target.error());
        if (!source) {
            return unexpected("Patch ohne Datei " + rel);
        }
        std::int64_t written = 0;
        mode_t mode = rel == product_exe_name ? 0755 : 0644;
        auto size = put.is_object() ? put.find("Size") : put.end();
        // Size must be an integer and at least 0. The counter starts at 0 for each file, so it
        // bounds this file alone: a Size of 0 with any content fails.
        std::int64_t cap =
            size != put.end() && size->is_number_integer() ? size->get<std::int64_t>() : -1;
        if (cap < 0) {
            return unexpected("Patch ohne Größe für " + rel);
        }
        if (auto wrote = write_entry(*archive, *source, *target, mode, &stop, written, cap); !wrote)
            return unexpected(wrote.error());
        // The hash is computed from the file on disk after writing, so it covers what actually
        // landed there.
        if (sha256_file(*target, &stop) != sha_of(put)) {
            return unexpected("Prüfsumme falsch nach dem Patch: " + rel);
        }
    }
    auto m = info.find("Manifest");
    // The caller's manifest is replaced even when the version check below fails.
    manifest = m != info.end() && m->is_object() ? *m : json::object();
    auto v = manifest.find("Version");
    if (v == manifest.end() || !v->is_string() || v->get<std::string>() != to) {
        return unexpected("Patch ohne Manifest der Version " + to);
    }
    return {};
}

}  // namespace orvex::helper
