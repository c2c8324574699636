/*
 * Filesystem helpers that check request folders, read and write JSON files atomically, copy, hash
 * and remove trees while heeding a stop flag, and compare URL origins. Files are opened through
 * open_own_file and tested with lstat, so a symlink at the final component is never followed as a
 * file or folder. A shared record folder, set by set_intent_folder and guarded by one mutex, holds
 * one JSON record per announced change: note_intent writes a record before the change,
 * forget_intent deletes it after, and left_intents returns the records whose writing process no
 * longer runs. rename_aside uses this order so that a killed process leaves either a record of
 * nothing or a folder that can be removed later.
 */
#include "fsops.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "platform/remove_tree.hpp"

namespace orvex::helper {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
std::string os_error(int e) {
    return std::strerror(e);
}

// Uses lstat, so a symlink to a folder counts as a link, never as a folder or file.
bool lstat_is(const fs::path& p, mode_t type) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

struct Origin {
    std::string scheme, host, port;
};

// Parses only scheme, host and port: any space, control byte or backslash, a user part with "@",
// or a scheme other than http or https gives nullopt.
std::optional<Origin> parse_origin(std::string_view url) {
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '\\') return std::nullopt;
    }
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Origin o;
    o.scheme.assign(url.substr(0, sep));
    std::transform(o.scheme.begin(), o.scheme.end(), o.scheme.begin(), ::tolower);
    if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    // A bracketed IPv6 host keeps its brackets: "[::1]:8080" gives host "[::1]" and port "8080";
    // anything but ":" after "]" is refused.
    if (authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            port = authority.substr(close + 2);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
    o.host.assign(host);
    std::transform(o.host.begin(), o.host.end(), o.host.begin(), ::tolower);
    o.port = port.empty() ? (o.scheme == "https" ? "443" : "80") : std::string(port);
    // Strips leading zeros but keeps one digit: "0080" becomes "80", "000" becomes "0", because
    // the erase count is capped at size minus one.
    o.port.erase(0, std::min(o.port.find_first_not_of('0'), o.port.size() - 1));
    return o;
}
}  // namespace

// Text that is empty or relative is refused first; "." and ".." are refused before normalising, so
// they cannot lift the path above what it names.
orvex::Expected<fs::path> checked_folder(const std::string& text) {
    fs::path p(text);
    if (text.find('\0') != std::string::npos || !p.is_absolute()) {
        return orvex::unexpected("Ordner muss ein absoluter Pfad sein");
    }
    std::size_t depth = 0;
    for (const auto& part : p.relative_path()) {
        if (part == ".." || part == ".") {
            return orvex::unexpected("Ordner darf kein \".\" oder \"..\" enthalten");
        }
        if (!part.empty()) ++depth;
    }
    // A trailing slash leaves an empty filename after normalising; dropping it makes "/opt/games/"
    // equal to "/opt/games" for the checks and for callers.
    p = p.lexically_normal();
    if (!p.empty() && p.filename().empty()) p = p.parent_path();
    // Empty components from repeated or trailing slashes are not counted: "/opt" has depth 1 and
    // is refused, "/opt/games" has depth 2 and passes.
    if (depth < 2) {
        return orvex::unexpected("Ordner liegt zu weit oben");
    }
    // With HOME "/home/u", the folder "/home/u" gives relative path "." and "/home" gives "u",
    // both refused; "/home/u/games" gives "../.." and passes.
    if (const char* home = std::getenv("HOME"); home && *home == '/') {
        fs::path h = fs::path(home).lexically_normal();
        auto rel = h.lexically_relative(p);
        if (!rel.empty() && *rel.begin() != "..") {
            return orvex::unexpected("Ordner ist der Benutzerordner oder liegt darüber");
        }
    }
    // Only the final component is tested for being a link; the check runs on the normalised path.
    if (lstat_is(p, S_IFLNK)) {
        return orvex::unexpected("Ordner ist eine Verknüpfung");
    }
    return p;
}

bool is_plain_file(const fs::path& p) {
    return lstat_is(p, S_IFREG);
}
bool is_plain_dir(const fs::path& p) {
    return lstat_is(p, S_IFDIR);
}

// Missing counts as empty only for ENOENT; any other lstat error, a non-folder, or a failing
// emptiness check gives false.
bool missing_or_empty(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

platform::RegularFile open_own_file(const fs::path& file, int flags, mode_t mode) {
    return platform::open_regular_file(file, flags | O_NOFOLLOW, mode);
}

// Returns a discarded value when the file cannot be opened as a regular file or does not parse,
// since parse is called without exceptions.
json read_json_file(const fs::path& file) {
    int fd = open_own_file(file, O_RDONLY).value_or(-1);
    if (fd < 0) return json(json::value_t::discarded);
    std::string text;
    char buf[8192];
    ssize_t n;
    // Reading stops once the collected text has reached 16 MiB, bounding memory for a large file.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (16u << 20))
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return json::parse(text, nullptr, false);
}

bool write_json_file(const fs::path& file, const json& value, int dir_fd) {
    fs::path tmp = file;
    tmp += ".tmp";
    int fd =
        ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::string text = value.dump(1) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::renameat(dir_fd, tmp.c_str(), dir_fd, file.c_str()) == 0;
    if (!ok) ::unlinkat(dir_fd, tmp.c_str(), 0);
    return ok;
}

// A dir that normalises outside base starts with ".." and is refused.
bool make_dirs_below(const fs::path& base, const fs::path& dir) {
    auto rel = dir.lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") return rel.empty() && is_plain_dir(base);
    fs::path at = base;
    if (!is_plain_dir(at)) return false;
    for (const auto& part : rel) {
        if (part == "." || part.empty()) continue;
        at /= part;
        // Each component is created 0755 and then checked with lstat, so a link or file already
        // standing at any step stops the walk with false.
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (!is_plain_dir(at)) return false;
    }
    return true;
}

namespace {
// Guards intents_dir and every read and write of the record folder; an empty intents_dir turns the
// records off.
std::mutex intents_m;
fs::path intents_dir;

// When a process started (clock ticks since boot): with the pid it tells the writer of a record
// from a later process under a reused pid. Empty when none runs (a zombie runs no more).
std::string process_start(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ")", so fields are taken after the
    // last ")".
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return {};
    std::istringstream fields(text.substr(close + 2));
    std::string field, state;
    fields >> state;
    // The start time is the 22nd field; the state was the 3rd.
    for (int i = 4; i <= 22 && fields >> field; ++i) {
    }
    if (state == "Z" || state == "X" || !fields) return {};
    return field;
}

const std::string& own_start() {
    // Computed once per process; the pid and this value name every record this process writes.
    static const std::string start = process_start(::getpid());
    return start;
}

// "<pid>-<start>-<n>.json": whose record it is, without reading it.
bool writer_runs(const std::string& name) {
    // A name without two dashes gives false, so its record is treated as left by a process that no
    // longer runs.
    auto dash = name.find('-');
    auto second = name.find('-', dash + 1);
    if (dash == std::string::npos || second == std::string::npos) return false;
    long pid = std::atol(name.substr(0, dash).c_str());
    const std::string start = name.substr(dash + 1, second - dash - 1);
    if (pid == ::getpid()) return start == own_start();
    // A pid reused by a later process has a different start time, so the old writer's record is
    // still taken up.
    return pid > 0 && process_start(pid) == start;
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
}  // namespace

void set_intent_folder(const fs::path& dir) {
    std::lock_guard g(intents_m);
    intents_dir = dir;
}

// Returns true without writing when no record folder is set, so callers go on as if the record
// were saved.
bool note_intent(const std::string& kind, const fs::path& path, json extra) {
    static std::atomic<unsigned> counter{0};
    std::lock_guard g(intents_m);
    if (intents_dir.empty()) return true;
    std::error_code ec;
    fs::create_directories(intents_dir, ec);
    extra["Kind"] = kind;
    extra["Path"] = path.string();
    const std::string name =
        std::to_string(::getpid()) + "-" + own_start() + "-" + std::to_string(counter++) + ".json";
    if (!write_json_file(intents_dir / name, extra)) return false;
    // The record's name must be on the disk before the change it announces.
    sync_dir(intents_dir);
    return true;
}

// Reads every record and deletes each one matching both kind and path, so duplicates are all
// removed.
void forget_intent(const std::string& kind, const fs::path& path) {
    std::lock_guard g(intents_m);
    if (intents_dir.empty()) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(intents_dir, ec)) {
        if (entry.path().extension() != ".json") continue;
        json record = read_json_file(entry.path());
        if (record.is_object() && record.value("Kind", "") == kind &&
            record.value("Path", "") == path.string())
            ::unlink(entry.path().c_str());
    }
}

std::vector<Intent> left_intents() {
    std::lock_guard g(intents_m);
    std::vector<Intent> left;
    if (intents_dir.empty()) return left;
    std::error_code ec;
    // Records of a running process, this one included, are left out: they belong to work still in
    // progress.
    for (const auto& entry : fs::directory_iterator(intents_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (writer_runs(name)) continue;
        json record = entry.path().extension() == ".json" ? read_json_file(entry.path())
                                                          : json(json::value_t::discarded);
        // Half written (its writer was killed before the rename) or not a record: it announced
        // nothing.
        if (!record.is_object() || !record.value("Path", "").starts_with("/")) {
            ::unlink(entry.path().c_str());
            continue;
        }
        left.push_back({record.value("Kind", ""), fs::path(record.value("Path", "")), record});
    }
    return left;
}

bool marked_leftover(const fs::path& dir) {
    return is_plain_dir(dir) && is_plain_file(dir / leftover_mark_name);
}

// The aside name starts with "." and holds this pid: "/opt/g/1.2" becomes for instance
// "/opt/g/.1.2.deleting-4711-0".
orvex::Expected<fs::path> rename_aside(const fs::path& dir) {
    static std::atomic<int> counter{0};
    int error = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path aside =
            dir.parent_path() / ("." + dir.filename().string() + ".deleting-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Recorded first: a helper killed right after the rename leaves a folder the next one
        // removes, and one killed before it leaves a record of nothing.
        if (!note_intent("remove", aside))
            return orvex::unexpected("Helper-Zustand kann nicht gespeichert werden");
        // RENAME_NOREPLACE never overwrites an existing aside name; EEXIST tries the next counter
        // value, up to 100 times, and any other error ends the tries.
        if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return aside;
        error = errno;
        // The rename failed, so the record announcing it is withdrawn before a retry or return.
        forget_intent("remove", aside);
        if (error != EEXIST) break;
    }
    if (error != EEXIST) return orvex::unexpected(os_error(error));
    return orvex::unexpected("kein freier Name zum Umbenennen");
}

// Returns success when the path is already gone; a refusal from the platform removal is reported
// with its fixed text rather than an errno text.
orvex::Status remove_tree(const fs::path& p) {
    // Missing is removed already and a file or link goes by itself; a folder goes by the one
    // removal that never follows a link nor enters a mount.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(os_error(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return unexpected(os_error(errno));
        return {};
    }
    auto removed = orvex::platform::remove_folder_tree(p);
    if (removed) return {};
    if (removed.error().refused)
        return unexpected(std::string(orvex::platform::remove_refused_text));
    return unexpected(os_error(removed.error().error));
}

namespace {
// Copies one regular file in pieces, so that a stop is heeded within a large file. A close that
// fails with nothing failed before it gives an empty text.
orvex::Status copy_file_stoppable(const fs::path& from, const fs::path& to, fs::perms perms,
                                  const std::atomic<int>* stop) {
    auto source = open_own_file(from, O_RDONLY);
    if (!source) return unexpected(std::move(source.error().text));
    const int in = *source;
    // The copy is created 0600 and gets the source's permissions only after it is whole and
    // closed.
    auto target = open_own_file(to, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!target) {
        ::close(in);
        return unexpected(std::move(target.error().text));
    }
    const int out = *target;
    std::string error;
    bool ok = true;
    std::string buffer;
    while (true) {
        if (stop && stop->load()) {
            error = "abgebrochen";
            ok = false;
            break;
        }
        // Copies at most stop_check_bytes per call, so the stop flag is checked between pieces of
        // one large file.
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, stop_check_bytes, 0);
        // These errors mean the kernel cannot copy between these files; the same piece is then
        // done through a 1 MiB buffer, with writes repeated until all of it is out.
        if (n < 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            // Not between these files: through a buffer of our own.
            if (buffer.empty()) buffer.resize(std::size_t{1} << 20);
            n = ::read(in, buffer.data(), buffer.size());
            for (ssize_t off = 0; n > 0 && off < n;) {
                ssize_t w = ::write(out, buffer.data() + off, static_cast<std::size_t>(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    n = -1;
                    break;
                }
                off += w;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = os_error(errno);
            ok = false;
            break;
        }
        // A zero return from either copy path means end of file.
        if (n == 0) break;
    }
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (ok && ::chmod(to.c_str(), static_cast<mode_t>(perms)) != 0)
        return unexpected(os_error(errno));
    if (!ok) return unexpected(error);
    return {};
}
}  // namespace

orvex::Status copy_tree(const fs::path& from, const fs::path& to, const std::atomic<int>* stop) {
    std::error_code ec;
    // An existing target folder is accepted, since create_directory then returns false without an
    // error.
    if (!fs::create_directory(to, ec) && ec) return unexpected(ec.message());
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (stop && stop->load()) return unexpected("abgebrochen");
        fs::path target = to / it->path().lexically_relative(from);
        auto status = it->symlink_status(ec);
        if (ec) break;
        // Uses the entry's symlink status, so links, sockets and device files stop the copy with
        // an error instead of being followed.
        if (fs::is_directory(status)) {
            fs::create_directory(target, ec);
        } else if (fs::is_regular_file(status)) {
            if (auto copied = copy_file_stoppable(it->path(), target, status.permissions(), stop);
                !copied)
                return unexpected(copied.error());
        } else {
            return unexpected("unerwarteter Eintrag " + it->path().filename().string());
        }
    }
    if (ec) return unexpected(ec.message());
    return {};
}

// Walks up to the first existing ancestor, so a folder not yet created reports the free space of
// the filesystem it would land on; -1 when none answers.
std::int64_t free_bytes(const fs::path& p) {
    fs::path at = p;
    struct statvfs st {};
    while (!at.empty()) {
        if (::statvfs(at.c_str(), &st) == 0)
            return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
        if (at == at.parent_path()) break;
        at = at.parent_path();
    }
    return -1;
}

// Returns an empty string when the file cannot be opened, a read fails or the stop is set;
// otherwise 64 lowercase hex digits.
std::string sha256_file(const fs::path& file, const std::atomic<int>* stop) {
    int fd = open_own_file(file, O_RDONLY).value_or(-1);
    if (fd < 0) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::string buf(1 << 16, '\0');
    ssize_t n;
    bool ok = true;
    while ((n = ::read(fd, buf.data(), buf.size())) != 0) {
        // The stop is checked after each 64 KiB read and turned into a failed read.
        if (stop && stop->load()) n = -1, errno = ECANCELED;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (!ok) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

bool same_origin(std::string_view url, std::string_view allowed) {
    auto a = parse_origin(url);
    auto b = parse_origin(allowed);
    return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

}  // namespace orvex::helper
