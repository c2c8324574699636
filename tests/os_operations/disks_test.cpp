// The disk report: its facts (devices, mount points, sizes) against lsblk, findmnt and stat -f on
// this machine, and its rules against a fixture of mount table, sysfs and label links (removable
// disks, labels, escaped blanks, several mounts of one device, btrfs subvolumes, ZFS pools,
// network, FUSE and loop mounts, optical drives, a disk without a size).
#include <sys/stat.h>

#include <set>

#include "os_operations/os_operations.hpp"
#include "support/command_calls.hpp"

namespace command_test {
namespace {

const std::string os_target = "app::os_operations::os_operations";

struct Space {
    std::uint64_t total, free;
};

Space stat_f(const std::string& mount_point) {
    auto r = run({"stat", "-f", "-c", "%b %f %S", mount_point});
    std::istringstream in(r.out);
    std::uint64_t blocks = 0, free = 0, size = 0;
    in >> blocks >> free >> size;
    return {blocks * size, free * size};
}

// What the tools say about this machine's disks: lsblk for block devices (removable flag, type,
// mount points), findmnt for every mount's source and type. Which mount of a device the report
// picks, and which kinds it leaves out, are rules; the fixture below checks those. Here only facts.
struct Machine {
    struct Device {
        bool removable = false;
        std::string type;
        std::set<std::string> mount_points;
    };
    std::map<std::string, Device> devices;  // by kernel name
    struct Mount {
        std::string source, fstype;
    };
    std::map<std::string, Mount> mounts;  // by mount point

    Machine() {
        auto blk =
            nlohmann::json::parse(run({"lsblk", "-J", "-o", "KNAME,RM,TYPE,MOUNTPOINTS"}).out);
        std::function<void(const nlohmann::json&)> each = [&](const nlohmann::json& list) {
            for (const auto& d : list) {
                Device& dev = devices[d["kname"]];
                dev.removable = d["rm"].get<bool>();
                dev.type = d["type"];
                for (const auto& mp : d["mountpoints"]) {
                    if (mp.is_string()) dev.mount_points.insert(mp);
                }
                if (d.contains("children")) each(d["children"]);
            }
        };
        each(blk["blockdevices"]);
        auto mnt = nlohmann::json::parse(run({"findmnt", "-J", "-o", "TARGET,SOURCE,FSTYPE"}).out);
        std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& list) {
            for (const auto& m : list) {
                mounts[m["target"]] = {
                    m["source"].is_string() ? m["source"].get<std::string>() : "", m["fstype"]};
                if (m.contains("children")) walk(m["children"]);
            }
        };
        walk(mnt["filesystems"]);
    }

    // The device (kernel name) or ZFS pool holding "/"; empty when it is neither (an overlay).
    std::string root_disk() const {
        for (const auto& [name, dev] : devices) {
            if (dev.mount_points.count("/")) return name;
        }
        auto root = mounts.find("/");
        if (root != mounts.end() && root->second.fstype == "zfs") {
            return root->second.source.substr(0, root->second.source.find('/'));
        }
        return "";
    }

    // Why the record is no fact of this machine; empty when it is one.
    std::string contradicts(const orvex::platform::DiskInfo& d) const {
        auto mount = mounts.find(d.mount_point);
        if (mount == mounts.end()) return "findmnt has no mount at " + d.mount_point;
        if (mount->second.fstype != d.file_system) return "findmnt says " + mount->second.fstype;
        if (auto dev = devices.find(d.device); dev != devices.end()) {
            if (dev->second.removable != d.removable) return "lsblk's removable flag differs";
            if (dev->second.type == "rom" || dev->second.type == "loop")
                return "a " + dev->second.type;
            if (!dev->second.mount_points.count(d.mount_point)) return "lsblk: not mounted there";
            return "";
        }
        const std::string& source = mount->second.source;
        if (d.file_system == "zfs" && source.substr(0, source.find('/')) == d.device) return "";
        return "neither a block device of lsblk's nor the pool of the mount's source " + source;
    }
};

TEST(DiskInfo, AgreesWithLsblkFindmntAndStat) {
    config_home();
    Machine machine;
    const std::string root = machine.root_disk();
    ASSERT_FALSE(root.empty()) << "this machine's root is on no disk to compare";
    auto disks = orvex::platform::list_disks();
    std::map<std::string, Space> before;
    for (const auto& d : disks) before[d.mount_point] = stat_f(d.mount_point);

    FakeApp app;
    LogCursor log;
    testing::internal::CaptureStdout();
    auto r = call(app, "get_disk_info", nlohmann::json::object(), "splashscreen");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.value.is_null());

    // Each record a disk of this machine, each device or pool once, the root's among them.
    std::set<std::string> devices;
    std::vector<std::string> fixed;
    for (const auto& d : disks) {
        SCOPED_TRACE(orvex::platform::describe_disk(d));
        EXPECT_EQ(machine.contradicts(d), "");
        EXPECT_TRUE(devices.insert(d.device).second) << "reported twice";
        if (!d.removable) fixed.push_back(d.mount_point);
    }
    EXPECT_TRUE(devices.count(root)) << "the root's disk " << root << " is missing";

    std::vector<std::string> got;
    for (const auto& e : app.events) {
        SCOPED_TRACE(e.payload.dump());
        EXPECT_EQ(e.window, "splashscreen") << "only the calling window gets the disks";
        EXPECT_EQ(e.event, "diskChannel");
        ASSERT_EQ(e.payload.size(), 4u);
        ASSERT_TRUE(e.payload["name"].is_string());
        ASSERT_TRUE(e.payload["total_space"].is_number_unsigned());
        ASSERT_TRUE(e.payload["available_space"].is_number_unsigned());
        std::string mp = e.payload["mount_point"];
        got.push_back(mp);
        if (!before.count(mp)) continue;
        Space after = stat_f(mp);
        EXPECT_EQ(e.payload["total_space"], after.total);
        EXPECT_GT(after.total, 0u);
        // Other programs write meanwhile: the free bytes lie between the two readings, give or
        // take what they wrote in between.
        auto free = e.payload["available_space"].get<std::uint64_t>();
        auto low = std::min(before[mp].free, after.free),
             high = std::max(before[mp].free, after.free);
        const std::uint64_t slack = 64ull << 20;
        EXPECT_GE(free + slack, low);
        EXPECT_LE(free, high + slack);
        if (!fs::exists("/dev/disk/by-label")) {
            EXPECT_EQ(e.payload["name"], "") << "no label links, no names";
        }
    }
    EXPECT_EQ(got, fixed) << "the fixed disks, in mount-point order";
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));

    std::istringstream lines(out);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first, "=> disks:");
    for (const auto& d : disks) {
        std::string line;
        std::getline(lines, line);
        EXPECT_NE(line.find("\"" + d.mount_point + "\""), std::string::npos) << line;
    }
    auto messages = log.messages();
    EXPECT_EQ(messages.size(), fixed.size());
    for (const auto& m : messages) EXPECT_EQ(m, (LogMessage{os_target, "INFO", "Emit succeeded"}));
    EXPECT_EQ(log.raw().find("disks:"), std::string::npos) << "the listing is not for the log file";
}

// mountinfo's escapes for a path.
std::string mountinfo_escaped(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ')
            out += "\\040";
        else if (c == '\t')
            out += "\\011";
        else if (c == '\\')
            out += "\\134";
        else
            out += c;
    }
    return out;
}

struct DiskFixture {
    TempDir tmp;
    orvex::platform::DiskSources sources;
    fs::path mnt;
    std::vector<std::string> measured;  // every mount point the report touched

    void block_device(const std::string& numbers, const std::string& disk, const std::string& part,
                      bool removable) {
        fs::path dev = tmp.path / "sys" / "devices" / "pci0" / "block" / disk;
        fs::create_directories(dev);
        write_file(dev / "removable", removable ? "1\n" : "0\n");
        if (!fs::exists(tmp.path / "sys" / "block" / disk)) {
            fs::create_directory_symlink(dev, tmp.path / "sys" / "block" / disk);
        }
        fs::path node = dev;
        if (!part.empty()) {
            node = dev / part;
            fs::create_directories(node);
            write_file(node / "partition", "1\n");
        }
        if (!numbers.empty())
            fs::create_directory_symlink(node, tmp.path / "sys" / "dev" / "block" / numbers);
        fs::create_directory_symlink(node, tmp.path / "sys" / "class" / "block" / node.filename());
    }
    void label(const std::string& encoded, const std::string& device) {
        fs::create_symlink("../../" + device, sources.by_label / encoded);
    }

    DiskFixture() {
        for (auto d : {"sys/block", "sys/dev/block", "sys/class/block", "by-label"}) {
            fs::create_directories(tmp.path / d);
        }
        sources.sys = tmp.path / "sys";
        sources.by_label = tmp.path / "by-label";
        sources.mountinfo = tmp.path / "mountinfo";
        mnt = tmp.path / "mnt";
        for (auto d : {"usb stick",   "data disk", "zz",     "bind",        "cd",
                       "b\\tr",       "tmpfs",     "suse",   "suse/home",   "fedora",
                       "fedora/home", "nfs",       "cifs",   "sshfs",       "ntfs",
                       "snap/core",   "image",     "ubuntu", "ubuntu/home", "ubuntu/home/ann",
                       "ubuntu/boot", "tank",      "empty"}) {
            fs::create_directories(mnt / d);
        }
        write_file(mnt / "a-file", "");

        block_device("8:17", "sdb", "sdb1", true);
        block_device("8:33", "sdc", "sdc1", false);
        block_device("11:0", "sr0", "", true);
        block_device("", "nvfix", "fixbtr1", false);  // found by its node's name (btrfs)
        block_device("", "nvsuse", "nvsuse2", false);
        block_device("", "nvfed", "nvfed3", false);
        block_device("8:65", "sde", "sde1", false);
        block_device("7:0", "loop0", "", false);
        block_device("7:1", "loop1", "", false);
        block_device("8:97", "sdg", "sdg1", false);
        label("My\\x20Stick", "sdb1");
        label("Daten\\x20\\xc3\\xa4", "sdc1");
        label("bad\\xff", "fixbtr1");

        auto line = [&](const std::string& id, const std::string& numbers, const std::string& root,
                        const std::string& dir, const std::string& type,
                        const std::string& source) {
            return id + " 27 " + numbers + " " + root + " " +
                   mountinfo_escaped((mnt / dir).string()) + " rw,relatime shared:1 - " + type +
                   " " + source + " rw\n";
        };
        write_file(sources.mountinfo,
                   line("36", "8:17", "/", "usb stick", "vfat", "/dev/sdb1") +
                       line("37", "8:33", "/", "zz", "ext4", "/dev/sdc1") +
                       line("38", "8:33", "/", "data disk", "ext4", "/dev/sdc1") +
                       line("39", "8:33", "/sub", "bind", "ext4", "/dev/sdc1") +
                       line("40", "11:0", "/", "cd", "iso9660", "/dev/sr0") +
                       line("41", "0:52", "/", "b\\tr", "btrfs", "/dev/fixbtr1") +
                       line("42", "8:33", "/", "a-file", "ext4", "/dev/sdc1") +
                       line("43", "0:45", "/", "tmpfs", "tmpfs", "tmpfs") +
                       line("44", "8:49", "/", "gone", "ext4", "/dev/sdd1") +
                       // btrfs subvolumes: no mount shows the file system's root
                       line("50", "0:60", "/@home", "suse/home", "btrfs", "/dev/nvsuse2") +
                       line("51", "0:60", "/@", "suse", "btrfs", "/dev/nvsuse2") +
                       line("52", "0:61", "/root", "fedora", "btrfs", "/dev/nvfed3") +
                       line("53", "0:61", "/home", "fedora/home", "btrfs", "/dev/nvfed3") +
                       // network and FUSE mounts, also one on a real disk: never touched
                       line("60", "0:70", "/", "nfs", "nfs4", "server:/export") +
                       line("61", "0:71", "/", "cifs", "cifs", "//server/share") +
                       line("62", "0:72", "/", "sshfs", "fuse.sshfs", "user@host:") +
                       line("63", "8:65", "/", "ntfs", "fuseblk", "/dev/sde1") +
                       // loop devices: a snap and a mounted image
                       line("70", "7:0", "/", "snap/core", "squashfs", "/dev/loop0") +
                       line("71", "7:1", "/", "image", "ext4", "/dev/loop1") +
                       // ZFS datasets: anonymous device numbers, no device node; one record a
                       // pool ("rpool" here), at its shortest mount point
                       line("80", "0:80", "/", "ubuntu/home", "zfs", "rpool/USERDATA/home_x1") +
                       line("81", "0:81", "/", "ubuntu", "zfs", "rpool/ROOT/ubuntu_x1") +
                       line("82", "0:82", "/", "ubuntu/home/ann", "zfs", "rpool/USERDATA/ann_x1") +
                       line("83", "0:83", "/", "ubuntu/boot", "zfs", "bpool/BOOT/ubuntu_x1") +
                       line("84", "0:84", "/", "tank", "zfs", "tank") +
                       // a disk that reports no size
                       line("90", "8:97", "/", "empty", "ext4", "/dev/sdg1"));
        sources.measure = [this](const std::string& mount_point) {
            measured.push_back(mount_point);
            auto size = orvex::platform::measure_mount(mount_point);
            if (size && mount_point == (mnt / "empty").string()) size->total = 0;
            return size;
        };
    }
};

TEST(DiskInfo, MountTableRules) {
    DiskFixture fx;
    auto disks = orvex::platform::list_disks(fx.sources);
    struct Want {
        std::string mount_point, name, device;
        bool removable;
    };
    // One record per device, at its shortest mount point (sdc1 is mounted three times).
    // A ZFS pool is named by its pool (the label its member disks carry).
    const std::vector<Want> want = {
        {(fx.mnt / "b\\tr").string(), "bad\xEF\xBF\xBD", "fixbtr1", false},
        {(fx.mnt / "fedora").string(), "", "nvfed3", false},
        {(fx.mnt / "suse").string(), "", "nvsuse2", false},
        {(fx.mnt / "tank").string(), "tank", "tank", false},
        {(fx.mnt / "ubuntu").string(), "rpool", "rpool", false},
        {(fx.mnt / "ubuntu/boot").string(), "bpool", "bpool", false},
        {(fx.mnt / "usb stick").string(), "My Stick", "sdb1", true},
        {(fx.mnt / "zz").string(), "Daten ä", "sdc1", false},
    };
    std::vector<std::string> reported;
    for (const auto& d : disks) reported.push_back(d.mount_point);
    ASSERT_EQ(disks.size(), want.size()) << testing::PrintToString(reported);
    // Nothing but the reported mount points and the disk without a size was touched: no network,
    // FUSE, pseudo or loop mount, no second mount of a device or pool.
    auto touched = fx.measured;
    std::sort(touched.begin(), touched.end());
    auto expected_touched = reported;
    expected_touched.push_back((fx.mnt / "empty").string());
    std::sort(expected_touched.begin(), expected_touched.end());
    EXPECT_EQ(touched, expected_touched);
    Space space = stat_f(fx.tmp.path.string());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].mount_point);
        EXPECT_EQ(disks[i].mount_point, want[i].mount_point);
        EXPECT_EQ(disks[i].name, want[i].name);
        EXPECT_EQ(disks[i].device, want[i].device);
        EXPECT_EQ(disks[i].removable, want[i].removable);
        EXPECT_EQ(disks[i].total_space, space.total);
    }
}

TEST(DiskInfo, RemovableDisksOnlyInTheListingAndFailedEmitsAreLogged) {
    config_home();
    DiskFixture fx;
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        FakeApp app;
        app.emit_fails = fails;
        LogCursor log;
        testing::internal::CaptureStdout();
        orvex::os_operations::get_disk_info(app, "main", fx.sources);
        std::string out = testing::internal::GetCapturedStdout();

        std::vector<std::string> got;
        for (const auto& e : app.events) {
            EXPECT_EQ(e.window, "main");
            got.push_back(e.payload["mount_point"]);
        }
        if (!fails) {
            EXPECT_EQ(got, (std::vector<std::string>{
                               (fx.mnt / "b\\tr").string(), (fx.mnt / "fedora").string(),
                               (fx.mnt / "suse").string(), (fx.mnt / "tank").string(),
                               (fx.mnt / "ubuntu").string(), (fx.mnt / "ubuntu/boot").string(),
                               (fx.mnt / "zz").string()}));
            ASSERT_EQ(app.events.size(), 7u);
            EXPECT_EQ(app.events[6].payload["name"], "Daten ä");
            // Per disk its description, then its emit and log line (the log also writes to
            // standard output): D a description, E "Emit succeeded". The seventh is removable.
            std::string order;
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("Disk {", 0) == 0) order += 'D';
                if (line.ends_with("[INFO] Emit succeeded")) order += 'E';
            }
            EXPECT_EQ(order, "DEDEDEDEDEDEDDE") << out;
        }
        EXPECT_EQ(out.rfind("=> disks:\n", 0), 0u);
        EXPECT_NE(out.find("usb stick"), std::string::npos) << "removable disks are listed";
        std::string message =
            fails ? "Emit failed due to: no window with label `main`" : "Emit succeeded";
        EXPECT_EQ(log.messages(), std::vector<LogMessage>(7, {os_target, "INFO", message}));
    }
}

}  // namespace
}  // namespace command_test
