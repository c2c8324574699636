// The mounted disks (the drive letters' stand-in): mounted block devices and local pools (ZFS),
// one record per device or pool, ordered by mount point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvex::platform {

struct DiskInfo {
    std::string name;  // the file system's label (UTF-8, U+FFFD for bad bytes), "" without one
    std::string mount_point;            // where the whole file system is mounted
    std::string device;                 // the block device's kernel name ("sda1") or the pool's
                                        // name ("rpool")
    std::string file_system;            // "ext4"
    bool removable = false;             // the disk holding it reports itself removable
    std::uint64_t total_space = 0;      // f_blocks × f_frsize
    std::uint64_t available_space = 0;  // f_bfree × f_frsize: every free byte
};

struct MountSize {
    std::uint64_t total = 0;  // f_blocks × f_frsize
    std::uint64_t free = 0;   // f_bfree × f_frsize
};

// The one query that touches a mount point: its size, none when it is no folder or cannot be
// read. A hung network mount would block it, so only block-device file systems reach it.
std::optional<MountSize> measure_mount(const std::string& mount_point);

// Where the facts come from; tests point these at a fixture (and record what is measured).
struct DiskSources {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sys = "/sys";
    std::filesystem::path by_label = "/dev/disk/by-label";
    std::function<std::optional<MountSize>(const std::string&)> measure = measure_mount;
};

// A fresh list on every call: each block-device file system and each ZFS pool once, at its
// shortest mount point, whatever part of it is mounted there (btrfs subvolumes, datasets of a
// pool); network, FUSE and pseudo file systems and loop devices are left out by type and device
// before any mount point is touched. A mount whose size cannot be read is passed over for the
// next shortest; a device whose size is 0 is left out; so are optical drives and RAM disks.
std::vector<DiskInfo> list_disks(const DiskSources& sources = {});

// One line describing the disk (for standard output).
std::string describe_disk(const DiskInfo& disk);

}  // namespace orvex::platform
