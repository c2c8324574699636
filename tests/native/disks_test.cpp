// The disk report: against lsblk, findmnt and stat -f on this machine, and against a fixture of
// mount table, sysfs and label links for the rules this machine may not show (removable disks,
// labels, escaped blanks, several mounts of one device, optical drives).
#include "os_operations/disks.hpp"

#include <sys/stat.h>

#include <set>

#include "support.hpp"

namespace native_test {
namespace {

const std::string os_target = "app::os_operations::os_operations";

struct Space {
    std::uint64_t total, free;
};

Space stat_f(const std::string& mount_point) {
    // stat -f prints total blocks, free blocks and the fundamental block size, and both byte
    // counts are blocks times that size: 1000 blocks with 250 free at 4096 bytes give 4,096,000
    // total and 1,024,000 free. If stat prints nothing, all three stay 0 and so does the result.
    auto r = run({"stat", "-f", "-c", "%b %f %S", mount_point});
    std::istringstream in(r.out);
    std::uint64_t blocks = 0, free = 0, size = 0;
    in >> blocks >> free >> size;
    return {blocks * size, free * size};
}

// The mount points a disk report should give: from lsblk (devices, removable flag, mount points)
// and findmnt (which mounts show a whole file system).
std::vector<std::string> expected_mount_points() {
    // findmnt nests mounts under their parents in "children". An fsroot of "/" means the mount
    // shows the whole file system rather than a bind of a subdirectory.
    auto mounts = nlohmann::json::parse(run({"findmnt", "-J", "-o", "TARGET,FSROOT"}).out);
    std::map<std::string, std::string> fsroot;
    // Flattens the tree into a map from target to fsroot. If a target is mounted more than once,
    // the last one visited wins.
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& list) {
        for (const auto& m : list) {
            fsroot[m["target"]] = m["fsroot"];
            if (m.contains("children")) walk(m["children"]);
        }
    };
    walk(mounts["filesystems"]);

    auto devices =
        nlohmann::json::parse(run({"lsblk", "-J", "-o", "KNAME,RM,TYPE,MOUNTPOINTS"}).out);
    std::vector<std::string> expected;
    std::function<void(const nlohmann::json&)> each = [&](const nlohmann::json& list) {
        for (const auto& d : list) {
            std::string kname = d["kname"];
            // Drops removable devices, rom devices, and kernel names that start with ram or zram;
            // rfind with position 0 is a prefix test.
            bool kept = !d["rm"].get<bool>() && d["type"] != "rom" && kname.rfind("ram", 0) != 0 &&
                        kname.rfind("zram", 0) != 0;
            std::set<std::string> whole;
            for (const auto& mp : d["mountpoints"]) {
                // operator[] gives an empty fsroot for a target findmnt did not list, so that
                // target is skipped. is_directory drops mounts of plain files.
                if (mp.is_string() && fsroot[mp] == "/" &&
                    fs::is_directory(mp.get<std::string>())) {
                    whole.insert(mp);
                }
            }
            // The set is ordered, so a device with whole mounts at "/data disk" and "/zz" is
            // expected under "/data disk". Children are walked whether or not their parent was
            // kept.
            if (kept && !whole.empty()) expected.push_back(*whole.begin());
            if (d.contains("children")) each(d["children"]);
        }
    };
    each(devices["blockdevices"]);
    std::sort(expected.begin(), expected.end());
    return expected;
}

TEST(DiskInfo, AgreesWithLsblkFindmntAndStat) {
    config_home();
    auto expected = expected_mount_points();
    ASSERT_FALSE(expected.empty()) << "this machine has no mounted fixed disk to compare";
    std::map<std::string, Space> before;
    for (const auto& mp : expected) before[mp] = stat_f(mp);

    FakeApp app;
    LogCursor log;
    testing::internal::CaptureStdout();
    auto r = call(app, "get_disk_info", nlohmann::json::object(), "splashscreen");
    std::string out = testing::internal::GetCapturedStdout();
    // The call itself resolves with null; the disks arrive only as events.
    EXPECT_TRUE(r.value.is_null());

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
        // Other programs write meanwhile: the free bytes lie between the two readings, give or
        // take what they wrote in between.
        auto free = e.payload["available_space"].get<std::uint64_t>();
        auto low = std::min(before[mp].free, after.free),
             high = std::max(before[mp].free, after.free);
        // 64 MiB (67,108,864 bytes) of tolerance on each side of the bracket.
        const std::uint64_t slack = 64ull << 20;
        EXPECT_GE(free + slack, low);
        EXPECT_LE(free, high + slack);
        if (!fs::exists("/dev/disk/by-label")) {
            EXPECT_EQ(e.payload["name"], "") << "no label links, no names";
        }
    }
    EXPECT_EQ(got, expected);

    // After the header, one line per expected mount point, in the same order, each holding the
    // mount point in quotes.
    std::istringstream lines(out);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first, "=> disks:");
    for (const auto& mp : expected) {
        std::string line;
        std::getline(lines, line);
        EXPECT_NE(line.find("\"" + mp + "\""), std::string::npos) << line;
    }
    auto messages = log.messages();
    // One log line per disk emitted.
    EXPECT_EQ(messages.size(), expected.size());
    for (const auto& m : messages) EXPECT_EQ(m, (LogMessage{os_target, "INFO", "Emit succeeded"}));
    EXPECT_EQ(log.raw().find("disks:"), std::string::npos) << "the listing is not for the log file";
}

// mountinfo's escapes for a path.
std::string mountinfo_escaped(const std::string& path) {
    // mountinfo writes a blank, a tab and a backslash as octal escapes, so the directory b\tr with
    // a literal backslash appears as b\134tr.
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

// Builds a sysfs tree, a label directory and a mountinfo file under a temporary directory, and
// points the sources at them so the rules can be checked without real devices.
struct DiskFixture {
    TempDir tmp;
    orvex::platform::DiskSources sources;
    fs::path mnt;

    void block_device(const std::string& numbers, const std::string& disk, const std::string& part,
                      bool removable) {
        // The disk's real directory, holding its removable flag. sys/block links to it once, since
        // several partitions can share a disk.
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
        // An empty major:minor leaves only the sys/class/block link, so the device can be found
        // only by its node's name, as btrfs's 0:52 matches no block device.
        if (!numbers.empty())
            fs::create_directory_symlink(node, tmp.path / "sys" / "dev" / "block" / numbers);
        fs::create_directory_symlink(node, tmp.path / "sys" / "class" / "block" / node.filename());
    }
    void label(const std::string& encoded, const std::string& device) {
        // The link name uses udev's hex escapes, and the link target is relative, as in
        // /dev/disk/by-label.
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
        for (auto d : {"usb stick", "data disk", "zz", "bind", "cd", "b\\tr", "tmpfs"}) {
            fs::create_directories(mnt / d);
        }
        // A regular file as a mount target; mount 42 must be dropped because it is no directory.
        write_file(mnt / "a-file", "");

        block_device("8:17", "sdb", "sdb1", true);
        block_device("8:33", "sdc", "sdc1", false);
        // An optical drive whose whole disk is the node, with no partition.
        block_device("11:0", "sr0", "", true);
        block_device("", "nvfix", "fixbtr1", false);  // found by its node's name (btrfs)
        label("My\\x20Stick", "sdb1");
        label("Daten\\x20\\xc3\\xa4", "sdc1");
        label("bad\\xff", "fixbtr1");

        auto line = [&](const std::string& id, const std::string& numbers, const std::string& root,
                        const std::string& dir, const std::string& type,
                        const std::string& source) {
            // Fields: mount id, parent id, major:minor, root within the file system, escaped mount
            // point, options, an optional field, the "-" separator, type, source and super
            // options.
            return id + " 27 " + numbers + " " + root + " " +
                   mountinfo_escaped((mnt / dir).string()) + " rw,relatime shared:1 - " + type +
                   " " + source + " rw\n";
        };
        // zz and data disk are two whole mounts of sdc1; bind shows only /sub of it; tmpfs and
        // 8:49 match no sysfs device, and "gone" has no directory.
        write_file(sources.mountinfo,
                   line("36", "8:17", "/", "usb stick", "vfat", "/dev/sdb1") +
                       line("37", "8:33", "/", "zz", "ext4", "/dev/sdc1") +
                       line("38", "8:33", "/", "data disk", "ext4", "/dev/sdc1") +
                       line("39", "8:33", "/sub", "bind", "ext4", "/dev/sdc1") +
                       line("40", "11:0", "/", "cd", "iso9660", "/dev/sr0") +
                       line("41", "0:52", "/", "b\\tr", "btrfs", "/dev/fixbtr1") +
                       line("42", "8:33", "/", "a-file", "ext4", "/dev/sdc1") +
                       line("43", "0:45", "/", "tmpfs", "tmpfs", "tmpfs") +
                       line("44", "8:49", "/", "gone", "ext4", "/dev/sdd1"));
    }
};

TEST(DiskInfo, MountTableRules) {
    DiskFixture fx;
    auto disks = orvex::platform::list_disks(fx.sources);
    struct Want {
        std::string mount_point, name, device;
        bool removable;
    };
    // Sorted by mount point, and the removable usb stick is kept here. Of sdc1's two whole mounts,
    // "data disk" sorts before "zz".
    const std::vector<Want> want = {
        {(fx.mnt / "b\\tr").string(), "bad\xEF\xBF\xBD", "fixbtr1", false},
        {(fx.mnt / "data disk").string(), "Daten ä", "sdc1", false},
        {(fx.mnt / "usb stick").string(), "My Stick", "sdb1", true},
    };
    ASSERT_EQ(disks.size(), want.size());
    // Every fixture mount point lies in the temporary directory, so each disk's total equals that
    // file system's.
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
        // When emits fail, no events are recorded, because emit_to returns before pushing.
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
            // Only fixed disks are emitted: the usb stick is missing from the events.
            EXPECT_EQ(got, (std::vector<std::string>{(fx.mnt / "b\\tr").string(),
                                                     (fx.mnt / "data disk").string()}));
            EXPECT_EQ(app.events[1].payload["name"], "Daten ä");
        }
        // The header is printed whether or not the emits succeed.
        EXPECT_EQ(out.rfind("=> disks:\n", 0), 0u);
        EXPECT_NE(out.find("usb stick"), std::string::npos) << "removable disks are listed";
        std::string message =
            fails ? "Emit failed due to: no window with label `main`" : "Emit succeeded";
        // Two log lines, one per fixed disk emitted, each with the text for the outcome.
        EXPECT_EQ(log.messages(), std::vector<LogMessage>(2, {os_target, "INFO", message}));
    }
}

}  // namespace
}  // namespace native_test
