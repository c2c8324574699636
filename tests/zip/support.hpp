// Shared helpers of the archive tests: temporary folders, the log as written, outside tools, a
// fake application handle and an independent reading of the archive bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_app.hpp"
#include "support/files.hpp"

namespace ziptest {

namespace fs = std::filesystem;
using orvex::test_support::FakeApp;
using orvex::test_support::RecordingResponder;

// A fresh folder, open to every user (the permission cases run under another uid), removed at
// the end.
struct TempDir : orvex::test_support::TempDir {
    TempDir();
};

void write_file(const fs::path& p, const std::string& bytes);
std::string read_file(const fs::path& p);
// Every regular file and folder below `dir`, relative, sorted ("a/", "a/b.txt").
std::vector<std::string> tree(const fs::path& dir);
// Deterministic data: text-like when `compressible`, else random-looking.
std::string sample(std::size_t size, unsigned seed, bool compressible = true);

// Log records of the os_operations target written since construction: "LEVEL message".
class LogTail {
  public:
    LogTail();
    std::vector<std::string> records() const;

  private:
    std::uintmax_t start_;
};
// Installs the log in a folder of its own; called once by the test main.
void setup_test_log();
fs::path log_path();
std::vector<std::string> parse_records(const std::string& text, std::uintmax_t from);

struct RunResult {
    int code = -1;
    std::string output;  // standard output and error
};
// Runs a shell command line.
RunResult run(const std::string& command);
std::string quote(const std::string& s);
// The program python3 runs the fixture script with.
fs::path fixture_script();

// The four outside judges of an archive (unzip, bsdtar, python and, unless told otherwise,
// 7-Zip); the names python lists.
void expect_tools_accept(const fs::path& archive, bool seven_zip = true);
std::vector<std::string> python_names(const fs::path& archive);

// The archive's bytes read field by field, independently of our reader.
struct RawEntry {
    std::uint64_t local_offset = 0;
    // local header
    std::uint16_t l_needed, l_flags, l_method, l_time, l_date, l_name_len, l_extra_len;
    std::uint32_t l_crc, l_csize, l_usize;
    std::string l_name;
    std::uint64_t data_offset = 0;
    // central header
    std::uint16_t made_by, needed, flags, method, time, date, name_len, extra_len, comment_len,
        disk, internal;
    std::uint32_t crc, csize, usize, external, offset;
    std::string name;
    std::string extra;
};
struct RawArchive {
    std::vector<RawEntry> entries;
    std::uint64_t cd_offset = 0, cd_size = 0;
    std::uint64_t end_offset = 0;  // of the end record
    std::uint16_t end_disk, end_cd_disk, end_count_disk, end_count;
    std::uint32_t end_cd_size, end_cd_offset;
    std::uint16_t end_comment_len;
    bool zip64 = false;
    std::uint64_t z_offset = 0, z_record_size = 0, z_count_disk = 0, z_count = 0, z_cd_size = 0,
                  z_cd_offset = 0;
    std::uint16_t z_made_by = 0, z_needed = 0;
    std::uint32_t z_disk = 0, z_cd_disk = 0;
    std::uint32_t loc_disk = 0, loc_disks = 0;
    std::uint64_t loc_offset = 0;
};
// Reads `file` (only the parts it needs, so a sparse file of several GiB is fine).
RawArchive read_raw(const fs::path& file, std::uint64_t cd_limit = 1ull << 30);
std::uint32_t zlib_crc(const std::string& data);

}  // namespace ziptest

namespace ziptest {
// One entry of a hand-made archive: its bytes exactly as given.
struct RawSpec {
    std::string name;     // bytes as stored
    std::string payload;  // the entry's data as stored (compressed or not)
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t usize = 0;  // from 0xFFFFFFFF on in a ZIP64 extra field of the central header
    std::string comment;      // the central header's comment
    int shares = -1;  // >= 0: no local header of its own; points at that earlier entry's one
    // Both sizes (and the offset) as 0xFFFFFFFF in the headers, their values in ZIP64 extra fields.
    bool zip64_sizes = false;
    bool zip64_offset = false;
};
RawSpec stored_entry(const std::string& name, const std::string& data);
// Compressed with zlib's Deflate at level 6.
RawSpec deflate_entry(const std::string& name, const std::string& data);
// Local headers and data, central directory, end record (its entry count cut to 16 bits). The
// central headers stand in `directory_order` (a reordering of the indexes of `entries`;
// default: as given).
std::string raw_zip(const std::vector<RawSpec>& entries,
                    const std::vector<std::size_t>& directory_order = {});
}  // namespace ziptest
