// The mounted disks (the drive letters' stand-in): mounted block devices, one record per device,
// ordered by mount point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvex::platform {

struct DiskInfo {
    std::string name;  // the file system's label (UTF-8, U+FFFD for bad bytes), "" without one
    std::string mount_point;            // where the whole file system is mounted
    std::string device;                 // the kernel's name of the block device ("sda1")
    std::string file_system;            // "ext4"
    bool removable = false;             // the disk holding it reports itself removable
    std::uint64_t total_space = 0;      // f_blocks × f_frsize
    std::uint64_t available_space = 0;  // f_bfree × f_frsize: every free byte
};

// Where the facts come from; tests point these at a fixture.
struct DiskSources {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sys = "/sys";
    std::filesystem::path by_label = "/dev/disk/by-label";
};

// A fresh list on every call. A mount whose size cannot be read, or whose size is 0, is left out;
// so are optical drives and RAM disks.
std::vector<DiskInfo> list_disks(const DiskSources& sources = {});

// One line describing the disk (for standard output).
std::string describe_disk(const DiskInfo& disk);

}  // namespace orvex::platform
