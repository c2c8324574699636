// The constant application settings handed to the shell: identity, windows, tray icon, the one
// command-line switch, bridge scopes, icons and the embedded interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result/expected.hpp"
#include "shell/shell.hpp"

namespace orvex::main {

struct SemVer {
    unsigned long major = 0, minor = 0, patch = 0;
    std::string pre, build;
};

// Strict semantic version (MAJOR.MINOR.PATCH[-pre][+build], no leading zeros).
std::optional<SemVer> parse_semver(std::string_view text);
// An absolute http(s) address with a host.
bool is_url(std::string_view text);

// The record, or the error text when a constant does not parse (a fatal start-up error).
Expected<const shell::CompiledSettings*> compiled_settings();

}  // namespace orvex::main
