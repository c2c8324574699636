// Refused permissions, with the commands run under an unprivileged uid.
#include <gtest/gtest.h>

#include "support.hpp"

namespace ziptest {
namespace {

// The whole text of the log record expected when the tool cannot read or create a file; tests
// compare it against a full parsed record.
const char* const permission_line = "ERROR please run again with appropriate permissions.";

// A fresh fixture for each case: a scenario folder "Lage" holding Lage.json and three save files,
// an empty target folder, and a config folder that receives the tool's log.
struct Dropped {
    TempDir dir;
    fs::path config = dir / "config";
    fs::path folder = dir / "Lage";
    fs::path saves = folder / "ScenarioSaveData";
    fs::path out = dir / "out";
    Dropped() {
        for (const fs::path& p : {config, saves, out}) {
            fs::create_directories(p);
            // Opened to every user so that uid 65534 can enter these folders and write to them;
            // only the path a case restricts afterwards is refused.
            fs::permissions(p, fs::perms::all);
        }
        write_file(folder / "Lage.json", "scenario");
        write_file(saves / "a.sav", "a");
        write_file(saves / "b.sav", "b");
        write_file(saves / "c.sav", "c");
    }
    // Runs the tool as nobody; the records it logged.
    std::vector<std::string> as_nobody(const std::string& args) {
        // setpriv switches to uid and gid 65534 and drops supplementary groups, so permission
        // checks apply as they would for an ordinary user; XDG_CONFIG_HOME points the tool's log
        // into this fixture's config folder.
        auto r = run("setpriv --reuid=65534 --regid=65534 --clear-groups env XDG_CONFIG_HOME=" +
                     quote(config.string()) + " " + quote(SCENARIO_TOOL) + " " + args);
        // The tool exits with 0 even when an operation is refused, so a refusal shows up only as a
        // log record.
        EXPECT_EQ(r.code, 0) << r.output;
        output = r.output;
        // Parses from offset 0, because each fixture's config folder is new and its log holds only
        // this run's records.
        return parse_records(read_file(config / "Velmora" / "orvex-launcher.log"), 0);
    }
    std::string zip_args() const {
        // Packs Lage.json together with the save data, under the scenario name Lage, into the out
        // folder.
        return "zip " + quote(folder.string()) + " Lage.json " + quote(out.string()) + " true Lage";
    }
    std::string output;
};

TEST(Permissions, PackingStopsWhereReadingOrCreatingIsRefused) {
    {
        SCOPED_TRACE("scenario file unreadable");
        Dropped d;
        fs::permissions(d.folder / "Lage.json", fs::perms::none);
        auto r = d.as_nobody(d.zip_args());
        // Exactly three records, with the refusal last, show that packing stops at the unreadable
        // scenario file.
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[2], permission_line);
        // 22 bytes is a bare end record, that is, an archive with no entries.
        EXPECT_EQ(fs::file_size(d.out / "Lage.orvex"), 22u);
    }
    {
        SCOPED_TRACE("a save-data file unreadable");
        Dropped d;
        fs::permissions(d.saves / "b.sav", fs::perms::none);
        std::vector<std::string> want{"Lage.json"};
        // Directory listing order is not fixed, so the expected names come from the same listing
        // and stop just before b.sav, the file whose read is refused.
        for (const auto& e : fs::directory_iterator(d.saves)) {
            if (e.path().filename() == "b.sav") break;
            want.push_back("ScenarioSaveData/" + e.path().filename().string());
        }
        auto r = d.as_nobody(d.zip_args());
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(), permission_line);
        EXPECT_EQ(python_names(d.out / "Lage.orvex"), want);
        // Even though packing stopped early, the partial archive has to pass every outside tool.
        expect_tools_accept(d.out / "Lage.orvex");
    }
    {
        SCOPED_TRACE("target folder not writable");
        Dropped d;
        // Mode 0755: uid 65534 is neither owner nor group member, so it falls under "others",
        // which lack write permission.
        fs::permissions(d.out, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        auto r = d.as_nobody(d.zip_args());
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1], "ERROR Permission denied (os error 13)");
        EXPECT_TRUE(tree(d.out).empty());
    }
}

TEST(Permissions, UnpackingStopsWhereReadingOrCreatingIsRefused) {
    {
        SCOPED_TRACE("archive unreadable");
        Dropped d;
        write_file(d.dir / "in.orvex", raw_zip({stored_entry("Lage.json", "s")}));
        // Mode 0200: only the owner may write, so nobody can read the archive.
        fs::permissions(d.dir / "in.orvex", fs::perms::owner_write);
        auto r = d.as_nobody("unzip " + quote((d.dir / "in.orvex").string()) + " " +
                             quote(d.out.string()) + " false");
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[1], permission_line);
        EXPECT_TRUE(tree(d.out).empty());
    }
    {
        SCOPED_TRACE("target folder not writable");
        Dropped d;
        write_file(d.dir / "in.orvex", raw_zip({stored_entry("Lage.json", "s")}));
        // Mode 0705: others may list and enter the folder but not create anything in it.
        fs::permissions(d.out,
                        fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
        auto r = d.as_nobody("unzip " + quote((d.dir / "in.orvex").string()) + " " +
                             quote(d.out.string()) + " false");
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r.back(),
                  "ERROR Failed extracting scenario file! \n -> Permission denied (os error 13)");
        EXPECT_TRUE(tree(d.out).empty());
    }
    {
        SCOPED_TRACE("the question reaches the calling window");
        Dropped d;
        write_file(d.dir / "in.orvex", raw_zip({stored_entry("Lage.json", "s")}));
        // A file already present where the archive would unpack, with replace set to false, makes
        // the tool ask instead of overwriting.
        fs::create_directories(d.out / "Lage");
        write_file(d.out / "Lage" / "Lage.json", "old");
        d.as_nobody("unzip " + quote((d.dir / "in.orvex").string()) + " " + quote(d.out.string()) +
                    " false");
        // scenario_tool prints each emitted event as "window event payload"; the payload JSON must
        // name both the archive and the target folder.
        EXPECT_NE(d.output.find("main file-already-exists {\"source\":\"" +
                                (d.dir / "in.orvex").string() + "\",\"target\":\"" +
                                d.out.string() + "\"}"),
                  std::string::npos)
            << d.output;
    }
}

}  // namespace
}  // namespace ziptest
