// Unpacking product archives and applying patch steps, with the checks that keep every write
// inside the target folder (names that climb out, links and the helper's own files are refused).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "result/expected.hpp"

namespace orvex::helper {

// The helper's own entries in an installation folder, which archives may not touch.
inline constexpr const char* manifest_name = "orvex_manifest.json";
inline constexpr const char* download_info_name = "download_info.json";
// What a helper killed while it wrote the info file leaves behind.
inline constexpr const char* download_info_tmp_name = "download_info.json.tmp";
inline constexpr const char* work_dir_name = ".orvex-download";
inline constexpr const char* product_exe_name = "Orvex.exe";

struct Extracted {
    std::int64_t bytes = 0;
    nlohmann::json manifest;  // the archive's own manifest; discarded when it has none
};

// Unpacks a product archive into `dir`. The archive's manifest is read, not written (the helper
// writes the folder's manifest itself, last). More than `size_cap` unpacked bytes fail it, and so
// does an entry that inflates past the size it records.
// "Orvex.exe" ends up executable.
orvex::Status extract_product(const std::filesystem::path& archive,
                              const std::filesystem::path& dir, std::int64_t size_cap,
                              const std::atomic<int>& stop, Extracted& out);

// The bytes unpacking `archive` writes, as its entries record them (the unpacking fails an entry
// that inflates past its record); the reason when it is no archive the unpacking takes.
orvex::Expected<std::int64_t> recorded_size(const std::filesystem::path& archive);

// The paths below the target folder that unpacking `archive` would write, relative, with every
// folder that holds them; none when it is no readable archive (a part file still downloading).
std::set<std::filesystem::path> archive_paths(const std::filesystem::path& archive);

// Applies one patch step archive (orvex_patch.json: Require, Remove, Put, Manifest) to the copy
// in `staging`: required files are checked first, written files after; the to-version's
// manifest is handed back.
orvex::Status apply_patch_step(const std::filesystem::path& archive,
                               const std::filesystem::path& staging, const std::string& from,
                               const std::string& to, nlohmann::json& manifest,
                               const std::atomic<int>& stop);

}  // namespace orvex::helper
