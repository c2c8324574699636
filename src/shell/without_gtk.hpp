// The parts of the shell that need no GTK: bridge message checks, the shell's file and path
// operations, command-line matches and content types. Kept apart so they can be tested alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/expected.hpp"
#include "shell/shell.hpp"

namespace orvex::shell::detail {

// The command name under which the shell's own operations travel; never reaches handlers.invoke.
inline constexpr std::string_view shell_command = "orvex:shell";
// Largest bridge message accepted (the JSON text). Commands carry paths and short texts.
inline constexpr std::size_t max_message_bytes = 2 * 1024 * 1024;

// Checks the JSON text of one bridge message: a JSON object whose "cmd" is a string. The parsed
// object, or the reason for refusing it.
Answer parse_message(std::string_view text, std::size_t limit = max_message_bytes);

// Content type of an asset by its file extension.
std::string_view content_type_for(std::string_view path);

// Removes "--automation" from the arguments; true when it was there.
bool consume_automation(std::vector<std::string>& args);

// {"args": {<switch>: {"value": bool, "occurrences": n}}, "subcommand": null}. Unknown arguments
// are ignored; nothing fails.
nlohmann::json cli_matches(const std::vector<CliSwitch>& switches,
                           const std::vector<std::string>& args);

// True when one of the scope's globs covers `path` ("**" covers every path).
bool scope_allows(const std::vector<std::string>& scope, const std::string& path);

// Path operations of the bridge.
std::string path_join(const std::vector<std::string>& parts);
// The text after the last dot of the file name; none for a name without one (".bashrc" included).
std::optional<std::string> path_extname(const std::string& path);

// File operations of the bridge. readBinaryFile answers the bytes as Base64 text.
Answer fs_exists(const std::string& path);
Answer fs_read_text(const std::string& path);
Answer fs_read_binary_base64(const std::string& path);
Answer fs_read_dir(const std::string& path, bool recursive);

std::string base64_encode(std::string_view bytes);

}  // namespace orvex::shell::detail
