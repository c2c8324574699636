// Folder and file work of the helper with the checks that keep it inside its targets.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regular_file.hpp"

namespace orvex::helper {

// The folder named by `text` (not empty): an absolute path without "." or ".." parts, not the
// root or a folder right below it, not the home folder or one above it, and not a link. The
// reason for the reply otherwise.
orvex::Expected<std::filesystem::path> checked_folder(const std::string& text);

bool is_plain_file(const std::filesystem::path& p);
// Opens a regular file without waiting and without following a link (see
// platform/regular_file.hpp).
platform::RegularFile open_own_file(const std::filesystem::path& file, int flags,
                                    mode_t mode = 0600);
bool is_plain_dir(const std::filesystem::path& p);
// A folder that does not exist or holds nothing.
bool missing_or_empty(const std::filesystem::path& dir);

// Reads a JSON file (no links followed); a discarded value when missing or invalid.
nlohmann::json read_json_file(const std::filesystem::path& file);
// Writes through a temporary file, flushed, then renamed over the target: readers see the old
// or the new content, never a half. UTF-8 without a byte-order mark. With `dir_fd`, `file` is
// relative to that folder.
bool write_json_file(const std::filesystem::path& file, const nlohmann::json& value,
                     int dir_fd = AT_FDCWD);

// Creates `dir` and every missing parent below `base`, refusing links on the way.
bool make_dirs_below(const std::filesystem::path& base, const std::filesystem::path& dir);

// What the helper is about to change, kept in its own state folder beside its log and never in
// the folders it works on: a record is written and synced before the first change and removed
// after the last, so a helper killed in between leaves it, and the next helper finishes or undoes
// the work from it (see Engine::sweep_leftovers). Kinds: "remove" (`path` renamed aside, removed
// whole), "stage" (`path` a patch's staged copy), "replace" (the staged copy `path` becomes
// `Target`, then the old version `Old` goes), "finish" (the download in `path` becomes an
// installation).
struct Intent {
    std::string kind;
    std::filesystem::path path;
    nlohmann::json record;
};
// The folder for the records; none set keeps none (a helper without a state folder).
void set_intent_folder(const std::filesystem::path& dir);
// Writes and syncs a record; false when it could not be kept.
bool note_intent(const std::string& kind, const std::filesystem::path& path,
                 nlohmann::json extra = nlohmann::json::object());
// Removes the records of `kind` for `path`, whoever wrote them.
void forget_intent(const std::string& kind, const std::filesystem::path& path);
// The records of helpers that no longer run (a record being written is no record).
std::vector<Intent> left_intents();

// What an older helper put into a folder it made for itself or renamed aside for removal; such a
// folder is still swept. The helper itself marks nothing any more (see Intent).
inline constexpr const char* leftover_mark_name = ".orvex-helper-leftover";
bool marked_leftover(const std::filesystem::path& dir);

// Renames the folder aside in its own parent (".<name>.deleting-<pid>-<n>") under a "remove"
// record; the new path.
orvex::Expected<std::filesystem::path> rename_aside(const std::filesystem::path& dir);
// Removes a tree; links are removed, never followed.
orvex::Status remove_tree(const std::filesystem::path& p);
// The most a writer does between two looks at a stop: on a busy disk a few MiB take tens of ms.
inline constexpr std::size_t stop_check_bytes = std::size_t{4} << 20;

// Copies a tree of folders and regular files; a link or special file inside fails it.
// A nonzero `stop` ends it early (a failure with the reason "abgebrochen").
orvex::Status copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::atomic<int>* stop = nullptr);

// Free bytes for an unprivileged writer on the file system that holds `p` (or its nearest
// existing parent); -1 when unknown.
std::int64_t free_bytes(const std::filesystem::path& p);

// Lower-case hex SHA-256 of a file; empty when it cannot be read or `stop` became nonzero.
std::string sha256_file(const std::filesystem::path& file, const std::atomic<int>* stop = nullptr);

// True when `url` has the scheme, host and port of `allowed` (both http or https, no user part,
// no back-slashes, blanks or control characters).
bool same_origin(std::string_view url, std::string_view allowed);

}  // namespace orvex::helper
