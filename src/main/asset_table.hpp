// The embedded interface: every file of its build output, Brotli-compressed (generated at build
// time).
#pragma once

#include <span>
#include <string_view>

#include "shell/shell.hpp"

namespace orvex::main {

std::span<const shell::AssetEntry> asset_table();
// "'sha256-" + Base64 of the SHA-256 of the decoded script bundle + "'".
std::string_view global_script_hash();

}  // namespace orvex::main
