#include "platform/disks.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "utils/utf8.hpp"

namespace orvex::platform {
namespace fs = std::filesystem;

namespace {

struct Mount {
    std::string device_numbers;  // "major:minor"
    std::string root;            // the folder of the file system that is mounted here
    std::string mount_point;
    std::string file_system;
    std::string source;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// mountinfo writes blanks, tabs, line feeds and backslashes as octal escapes ("\040").
std::string decode_octal(std::string_view s) {
    auto digit = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

// udev writes unsafe bytes of a label as "\xHH" ("My\x20Disk").
std::string decode_udev_label(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && hex_value(s[i + 2]) >= 0 &&
            hex_value(s[i + 3]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 2]) * 16 + hex_value(s[i + 3]));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return utils::to_utf8_lossy(out);
}

std::optional<Mount> parse_mount(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3 ||
        dash - fields.begin() < 6) {
        return std::nullopt;
    }
    return Mount{fields[2], decode_octal(fields[3]), decode_octal(fields[4]),
                 decode_octal(*(dash + 1)), decode_octal(*(dash + 2))};
}

std::string read_first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The block device's folder in sysfs: by the mount's device numbers, else (file systems such as
// btrfs report anonymous numbers) by the device node the mount names.
std::optional<fs::path> device_dir(const DiskSources& src, const Mount& m) {
    std::error_code ec;
    fs::path by_numbers = src.sys / "dev" / "block" / m.device_numbers;
    if (fs::exists(by_numbers, ec)) {
        auto dir = fs::canonical(by_numbers, ec);
        if (!ec) return dir;
    }
    if (m.source.rfind("/dev/", 0) != 0) return std::nullopt;
    fs::path node = fs::canonical(m.source, ec);
    std::string name = ec ? fs::path(m.source).filename().string() : node.filename().string();
    fs::path by_name = src.sys / "class" / "block" / name;
    if (!fs::exists(by_name, ec)) return std::nullopt;
    auto dir = fs::canonical(by_name, ec);
    if (ec) return std::nullopt;
    return dir;
}

bool excluded_kind(std::string_view disk_name) {
    // Optical drives and RAM disks are no place for an installation; loop devices (snaps,
    // mounted images) are files on another disk.
    for (std::string_view prefix : {"sr", "ram", "zram", "loop"}) {
        if (disk_name.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

// File systems whose mount point may hang or that hold no disk of the user's, even where they
// name a block device (FUSE over a disk: its daemon answers for it).
bool excluded_type(std::string_view type) {
    for (std::string_view network :
         {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "ceph", "glusterfs", "afs", "9p"}) {
        if (type == network) return true;
    }
    return type == "fuse" || type == "fuseblk" || type.substr(0, 5) == "fuse.";
}

// A dataset of a local pooled file system, whose source is no device node but "pool/dataset"
// (ZFS: "rpool/ROOT/ubuntu", with an anonymous device number): the pool's name; none for others.
// Every dataset of a pool draws on the same disks, so the pool is the disk.
std::optional<std::string> pool_of(const Mount& m) {
    if (m.file_system != "zfs" || m.source.empty() || m.source.front() == '/') return std::nullopt;
    return m.source.substr(0, m.source.find('/'));
}

// Shortest first, then in text order.
bool shorter(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::map<std::string, std::string> labels_by_device(const DiskSources& src) {
    std::map<std::string, std::string> labels;
    std::error_code ec;
    for (fs::directory_iterator it(src.by_label, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        fs::path target = fs::read_symlink(it->path(), link_ec);
        if (link_ec) continue;
        labels.emplace(target.filename().string(),
                       decode_udev_label(it->path().filename().string()));
    }
    return labels;
}

}  // namespace

std::optional<MountSize> measure_mount(const std::string& mount_point) {
    struct stat st {};
    if (::stat(mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    struct statvfs vfs {};
    if (::statvfs(mount_point.c_str(), &vfs) != 0) return std::nullopt;
    return MountSize{std::uint64_t(vfs.f_blocks) * vfs.f_frsize,
                     std::uint64_t(vfs.f_bfree) * vfs.f_frsize};
}

std::vector<DiskInfo> list_disks(const DiskSources& src) {
    std::ifstream in(src.mountinfo);
    // The mounts of each block device, found from the mount table and sysfs alone.
    struct Device {
        DiskInfo info;
        std::vector<Mount> mounts;
    };
    std::map<std::string, Device> by_device;
    for (std::string line; std::getline(in, line);) {
        auto mount = parse_mount(line);
        if (!mount || excluded_type(mount->file_system)) continue;
        if (auto pool = pool_of(*mount)) {
            // Keyed apart from the block devices; named by the pool, which is also the label
            // its member disks carry.
            auto& entry = by_device["pool:" + *pool];
            entry.info.device = *pool;
            entry.info.name = *pool;
            entry.mounts.push_back(std::move(*mount));
            continue;
        }
        auto dir = device_dir(src, *mount);
        if (!dir) continue;
        std::string device = dir->filename().string();
        std::error_code ec;
        std::string disk =
            fs::exists(*dir / "partition", ec) ? dir->parent_path().filename().string() : device;
        if (excluded_kind(disk)) continue;
        auto& entry = by_device[device];
        if (entry.mounts.empty()) {
            entry.info.device = device;
            entry.info.removable = read_first_line(src.sys / "block" / disk / "removable") == "1";
        }
        entry.mounts.push_back(std::move(*mount));
    }

    auto labels = labels_by_device(src);
    const auto& measure = src.measure ? src.measure : measure_mount;
    std::vector<DiskInfo> disks;
    for (auto& [device, entry] : by_device) {
        // One record per device, at its shortest mount point that is a folder we can read: any
        // other mount of it (a bind mount, another subvolume) is the same file system again.
        std::sort(entry.mounts.begin(), entry.mounts.end(), [](const Mount& a, const Mount& b) {
            return shorter(a.mount_point, b.mount_point);
        });
        for (const auto& mount : entry.mounts) {
            auto size = measure(mount.mount_point);
            if (!size) continue;
            if (size->total == 0) break;
            DiskInfo info = entry.info;
            info.mount_point = mount.mount_point;
            info.file_system = mount.file_system;
            info.total_space = size->total;
            info.available_space = size->free;
            if (auto label = labels.find(device); label != labels.end()) info.name = label->second;
            disks.push_back(std::move(info));
            break;
        }
    }
    std::sort(disks.begin(), disks.end(),
              [](const DiskInfo& a, const DiskInfo& b) { return a.mount_point < b.mount_point; });
    return disks;
}

std::string describe_disk(const DiskInfo& d) {
    auto text = [](const std::string& s) {
        std::string out = "\"";
        for (char c : utils::to_utf8_lossy(s)) {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
        return out + "\"";
    };
    return "Disk { name: " + text(d.name) + ", device: " + text(d.device) +
           ", file_system: " + text(d.file_system) + ", mount_point: " + text(d.mount_point) +
           ", removable: " + (d.removable ? "true" : "false") +
           ", total_space: " + std::to_string(d.total_space) +
           ", available_space: " + std::to_string(d.available_space) + " }";
}

}  // namespace orvex::platform
