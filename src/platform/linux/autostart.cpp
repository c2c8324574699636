/*
 * Writes, removes and checks a Desktop Entry in the "autostart" folder under the user's
 * configuration folder, so the program is started at login. Each public call first finds the
 * entry's path through autostart_entry_path and fails with no_config_dir when there is no
 * configuration folder. enable_autostart checks every text, builds the Exec value by quoting each
 * argument and then applying the string escapes, and writes the entry to a temporary file that is
 * renamed over the old one. autostart_enabled only asks whether something exists at that path.
 */
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/dirs.hpp"
#include "platform/os_error.hpp"
#include "utils/utf8.hpp"

namespace orvex::platform {
namespace fs = std::filesystem;

namespace {

// The escapes of a Desktop Entry string value.
std::string escape_string_value(std::string_view s) {
    // Backslash, line feed, tab and carriage return are the only bytes changed; other control
    // characters are refused earlier by unfit_text.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// One Exec argument: always quoted, '"', '`', '$' and '\' escaped inside the quotes, '%' doubled
// (field codes are expanded after the quoting is undone).
std::string quote_exec_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        // With these escapes, $y inside an argument becomes \$y, so the quoted argument cannot be
        // read as a variable or an end quote.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
        // For example, "50%" becomes "50%%", so it is not read as a field code such as %f.
        if (c == '%') out += '%';
    }
    return out + "\"";
}

// Texts an entry cannot carry: not UTF-8, or control characters that have no escape.
Status unfit_text(std::string_view what, std::string_view s) {
    if (!utils::is_valid_utf8(s)) return unexpected(std::string(what) + " is not valid UTF-8");
    for (unsigned char c : s) {
        // Tab, line feed and carriage return pass because escape_string_value has escapes for
        // them; DEL (0x7f) and the other bytes below 0x20 do not.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            return unexpected(std::string(what) + " holds a control character");
        }
    }
    return {};
}

const char* const no_config_dir =
    "no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)";

Status write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    // write may write only part of the buffer, so the loop continues from `done`; a write
    // interrupted by a signal (EINTR) is retried.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(os_error_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::string desktop_exec_value(const fs::path& program, const std::vector<std::string>& args) {
    std::string exec = quote_exec_argument(program.string());
    for (const auto& a : args) exec += " " + quote_exec_argument(a);
    // The Exec quoting comes first and the string escapes second. For program /opt/a and argument
    // x$y, the quoting gives "/opt/a" "x\$y", and the escapes make that "/opt/a" "x\\$y".
    return escape_string_value(exec);
}

std::optional<fs::path> autostart_entry_path(std::string_view name) {
    auto config = roaming_dir();
    if (!config) return std::nullopt;
    return *config / "autostart" / (std::string(name) + ".desktop");
}

Status enable_autostart(std::string_view name, const fs::path& program,
                        const std::vector<std::string>& args) {
    auto entry = autostart_entry_path(name);
    if (!entry) return unexpected(std::string(no_config_dir));
    // The texts are checked before any folder is created, so a refused text leaves nothing on
    // disk.
    if (auto fit = unfit_text("the program path", program.string()); !fit) return fit;
    for (const auto& a : args) {
        if (auto fit = unfit_text("a start argument", a); !fit) return fit;
    }
    std::error_code ec;
    fs::create_directories(entry->parent_path(), ec);
    if (ec) return unexpected(os_error_text(ec.value()));

    std::string content =
        "[Desktop Entry]\nType=Application\nVersion=1.4\nName=" + escape_string_value(name) +
        "\nExec=" + desktop_exec_value(program, args) +
        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";

    // Written beside the entry and renamed over it, so a reader never sees half an entry.
    fs::path temp = entry->string() + ".tmp-" + std::to_string(::getpid());
    // O_NOFOLLOW refuses a link placed at the temporary name. O_TRUNC empties a file left behind
    // by an earlier run that had the same pid.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return unexpected(os_error_text(errno));
    Status written = write_all(fd, content);
    // An error from close is recorded only when the write succeeded, so the first error is the one
    // returned.
    if (::close(fd) != 0 && written) written = unexpected(os_error_text(errno));
    if (written && ::rename(temp.c_str(), entry->c_str()) != 0)
        written = unexpected(os_error_text(errno));
    // On any failure the temporary file is removed, so no ".tmp-" file is left beside the entry.
    if (!written) ::unlink(temp.c_str());
    return written;
}

Status disable_autostart(std::string_view name) {
    auto entry = autostart_entry_path(name);
    if (!entry) return unexpected(std::string(no_config_dir));
    // An entry that is already missing gives the ENOENT text, not success.
    if (::unlink(entry->c_str()) != 0) return unexpected(os_error_text(errno));
    return {};
}

bool autostart_enabled(std::string_view name) {
    auto entry = autostart_entry_path(name);
    struct stat st {};
    // lstat does not follow links, so a link at the entry's path counts as enabled even when its
    // target is missing.
    return entry && ::lstat(entry->c_str(), &st) == 0;
}

}  // namespace orvex::platform
