/*
 * Serves the shell's bridge without GTK: it checks incoming message text, maps resource paths
 * under a folder, reads files and lists folders into JSON answers, and handles switch matching,
 * scope globs, path joins and Base64. The functions do not depend on one another's state, and the
 * only shared state is the constant content-type table. read_all sits behind both file readers,
 * and base64_encode turns its bytes into text for the binary reader. list_dir calls itself for
 * each subfolder when fs_read_dir asks for a recursive listing. Failures return as unexpected
 * values carrying the path and the system's error text, not as exceptions.
 */
#include "shell/without_gtk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"

namespace orvex::shell {

// Builds the path by appending each element of `relative` in turn, renaming the elements that
// would climb out of resource_dir or restart from the root. For example "/a/../b" becomes
// resource_dir/_root_/a/_up_/b, and "C:x" becomes resource_dir/x.
std::filesystem::path resolve_resource(const std::filesystem::path& resource_dir,
                                       const std::filesystem::path& relative) {
    std::string rel = relative.string();
    // A drive prefix ("C:") says nothing below the resource folder; a root after it stays one.
    if (rel.size() >= 2 && std::isalpha(static_cast<unsigned char>(rel[0])) && rel[1] == ':') {
        rel.erase(0, 2);
    }
    std::filesystem::path out = resource_dir;
    // Iterating a path yields the root "/" as its own element and an empty element for a trailing
    // slash; the empty one and "." add nothing and are skipped.
    for (const auto& part : std::filesystem::path(rel)) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "/") {
            out /= "_root_";
        } else if (name == "..") {
            out /= "_up_";
        } else {
            out /= name;
        }
    }
    return out;
}

namespace detail {
namespace {

// Reads a whole regular file; EISDIR counts as access denied, as reading a folder does elsewhere.
// The open never waits and anything but a regular file is refused: a FIFO nobody writes to would
// hold the reading thread and the page's promise for good, a device could be read without end.
Status read_all(const std::string& path, std::string& out) {
    auto file = platform::open_regular_file(path, O_RDONLY);
    if (!file)
        return unexpected((file.error().refused ? "failed to read file at path: "
                                                : "failed to open file at path: ") +
                          path + " with error: " + file.error().text);
    int fd = *file;
    // The guard closes the descriptor on every return below, the read error included.
    std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
    char buf[65536];
    // Reads in 64 KiB chunks until read reports end of file with 0; a read interrupted by a signal
    // is retried rather than reported.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected("failed to read file at path: " + path +
                              " with error: " + platform::os_error_text(errno));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return {};
}

// One directory's entries in the file system's order. Symbolic links are listed (marked
// "isSymlink") but never followed into, so a link loop cannot make the listing endless and a link
// to a large tree cannot make it huge. `follow` says whether `dir` itself may be a link.
bool list_dir(const std::string& dir, bool recursive, bool follow, nlohmann::json& out, int& err) {
    // With follow false, O_NOFOLLOW makes the open fail when dir itself is a link; err then
    // carries errno for the caller to report.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        err = errno;
        return false;
    }
    // On success fdopendir takes over fd and closedir later closes it, so fd is closed here only
    // when fdopendir fails.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        err = errno;
        ::close(fd);
        return false;
    }
    out = nlohmann::json::array();
    std::string base = dir;
    // Ensures exactly one slash between dir and each name, so "/tmp" and "/tmp/" give the same
    // entry paths.
    if (base.empty() || base.back() != '/') base += '/';
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string full = base + name;
        struct stat lst {};
        // lstat looks at the entry itself and stat at its target, so a link to a folder is both
        // marked and given children, while a broken link is listed as a marked plain entry.
        bool is_link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        struct stat st {};
        bool is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        nlohmann::json entry = {{"path", full}, {"name", name}};
        if (is_link) entry["isSymlink"] = true;
        // A folder in a flat listing, or a linked folder in a recursive one, gets an empty
        // children array.
        if (is_dir) {
            nlohmann::json children = nlohmann::json::array();
            int sub_err = 0;
            // An unreadable folder deep in the tree lists as empty rather than failing the whole
            // listing (a download folder may hold folders of other users).
            if (recursive && !is_link && !list_dir(full, true, false, children, sub_err))
                children = nlohmann::json::array();
            entry["children"] = std::move(children);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return true;
}

}  // namespace

Answer parse_message(std::string_view text, std::size_t limit) {
    // The size is checked before parsing, so oversized text never reaches the JSON parser.
    if (text.size() > limit) {
        return unexpected("bridge message refused: larger than " + std::to_string(limit) +
                          " bytes");
    }
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_discarded()) return unexpected("bridge message refused: not JSON");
    if (!msg.is_object()) return unexpected("bridge message refused: not a JSON object");
    auto cmd = msg.find("cmd");
    // With exceptions off, malformed text yields a discarded value; `[]` is refused as not an
    // object, `{"cmd": 1}` for its "cmd".
    if (cmd == msg.end() || !cmd->is_string())
        return unexpected("bridge message refused: no \"cmd\"");
    return Answer(std::move(msg));
}

std::string_view content_type_for(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder name: "v1.2/readme" has no extension, while
    // "a.b/c.png" uses "png".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string ext(path.substr(dot + 1));
    // Lowercased so that "INDEX.HTML" matches "html".
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<std::string_view, std::string_view> types[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},
    };
    for (const auto& [e, type] : types) {
        if (ext == e) return type;
    }
    // Unknown extensions and an empty one, as in "file.", fall back to the generic byte stream.
    return "application/octet-stream";
}

bool consume_automation(std::vector<std::string>& args) {
    bool found = false;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--automation") {
            // erase returns the element after the removed one, so repeated "--automation" entries
            // are all removed and none is skipped.
            it = args.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found;
}

nlohmann::json cli_matches(const std::vector<CliSwitch>& switches,
                           const std::vector<std::string>& args) {
    nlohmann::json out = {{"args", nlohmann::json::object()}, {"subcommand", nullptr}};
    for (const auto& sw : switches) {
        // Each switch scans all arguments on its own: for name "verbose" and short name "v", "-v
        // --verbose" gives occurrences 2 and value true, and an absent switch still appears with
        // false and 0. "-vv" counts only for short name "vv".
        int count = 0;
        for (const auto& a : args) {
            if (a == "--") break;  // everything after "--" is a plain value
            if (a == "--" + sw.name || (!sw.short_name.empty() && a == "-" + sw.short_name))
                ++count;
        }
        out["args"][sw.name] = {{"value", count > 0}, {"occurrences", count}};
    }
    return out;
}

bool scope_allows(const std::vector<std::string>& scope, const std::string& path) {
    for (const auto& glob : scope) {
        if (glob == "**") return true;
        if (::fnmatch(glob.c_str(), path.c_str(), 0) == 0) return true;
    }
    return false;
}

std::string path_join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        // A slash is added only when the text so far lacks one, so {"/usr/", "lib"} gives
        // "/usr/lib".
        if (!joined.empty() && joined.back() != '/') joined += '/';
        joined += p;
    }
    if (joined.empty()) return ".";
    // lexically_normal resolves "." and ".." without touching the disk: {"a", "../b"} gives "b".
    std::string out = std::filesystem::path(joined).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? "." : out;
}

std::optional<std::string> path_extname(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    auto dot = name.rfind('.');
    // "dir/" has an empty file name and so no extension; ".bashrc" has its dot at 0, and ".."
    // needs its own test as its last dot is at 1. "archive.tar.gz" gives "gz", and "name." gives
    // an empty but present extension.
    if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
    return name.substr(dot + 1);
}

Answer fs_exists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a broken link answers false, as does any path stat cannot reach.
    return Answer(::stat(path.c_str(), &st) == 0);
}

Answer fs_read_text(const std::string& path) {
    std::string data;
    if (auto read = read_all(path, data); !read) return unexpected(std::move(read.error()));
    return Answer(std::move(data));  // invalid UTF-8 is replaced when the answer is written
}

Answer fs_read_binary_base64(const std::string& path) {
    std::string data;
    if (auto read = read_all(path, data); !read) return unexpected(std::move(read.error()));
    return Answer(base64_encode(data));
}

Answer fs_read_dir(const std::string& path, bool recursive) {
    nlohmann::json out;
    int err = 0;
    // A flat listing goes through a link (a linked download folder); a recursive one does not, as
    // it does not below its start.
    if (!list_dir(path, recursive, !recursive, out, err)) {
        // After a failed recursive listing, lstat tells whether the start was a link, so that case
        // gets its own reason instead of the system error the refused open left.
        struct stat lst {};
        if (recursive && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
            return unexpected("failed to read directory at path: " + path +
                              " with error: a symbolic link, not followed by a recursive listing");
        }
        return unexpected("failed to read directory at path: " + path +
                          " with error: " + platform::os_error_text(err));
    }
    return Answer(std::move(out));
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // (n + 2) / 3 * 4 is the exact output length: 4 bytes give 8 symbols.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Only whole three-byte groups go through this loop, each becoming four symbols.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                     (unsigned char)bytes[i + 2];
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // One or two leftover bytes are zero-filled and padded: "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace detail
}  // namespace orvex::shell
