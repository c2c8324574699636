// The web helper's removals against mounts inside the folders it deletes: a helper in a mount
// namespace of its own, as root, with bind mounts of the user's folders inside an unfinished
// download and inside an installation. What the mounts show must survive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "helper_fixture.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
namespace tk = orvex::testkit;
using nlohmann::json;
using namespace orvex::helper_test;

namespace {

bool can_mount() {
    return ::geteuid() == 0 && std::system("unshare --mount true >/dev/null 2>&1") == 0;
}

// The paths below `dir` that are left, relative to it.
std::set<std::string> left_of(const fs::path& dir) {
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        left.insert(fs::relative(e.path(), dir).string());
    return left;
}

}  // namespace

TEST_F(HelperTest, ADeleteLeavesMountsInsideTheFolderWithWhatTheyShow) {
    if (!can_mount()) GTEST_SKIP() << "no mount namespace of our own here (needs root)";
    const fs::path theirs = root_.path / "theirs";
    fs::create_directories(theirs / "photos");
    fs::create_directories(theirs / "music");
    std::ofstream(theirs / "photos/photo.jpg") << "mine";
    std::ofstream(theirs / "music/song.ogg") << "mine too";
    // An unfinished download with the user's own file beside it: only the download's files go.
    const fs::path unfinished = plant_unfinished_download("1.9.2");
    fs::create_directories(unfinished / ".orvex-download/stick");
    // An installation, which goes aside and is removed in the background.
    const fs::path installed = install_ / "1.9.3";
    fs::create_directories(installed / "data/share");
    std::ofstream(installed / "orvex_manifest.json") << "{}";
    std::ofstream(installed / "Orvex.exe") << "exe";
    std::ofstream(installed / "data/pack.pak") << "pak";
    auto helper = start_helper(
        {"unshare", "--mount", "sh", "-c",
         R"sh(mount --make-rprivate / && mount --bind "$1/photos" "$2" && mount --bind "$1/music" "$3" && shift 3 && exec "$@")sh",
         "sh", theirs.string(), (unfinished / ".orvex-download/stick").string(),
         (installed / "data/share").string()});
    auto client = connect();

    auto reply = client->request(delete_text(unfinished));
    EXPECT_EQ(reply["StatusCode"], 2) << reply.dump();
    EXPECT_EQ(reply["Msg"], "Löschen fehlgeschlagen: Device or resource busy");
    // The info file stays while the work folder does: the folder is still a download's, which a
    // later delete takes up once the mount is gone.
    EXPECT_EQ(left_of(unfinished),
              (std::set<std::string>{"eigenes.txt", "download_info.json", ".orvex-download",
                                     ".orvex-download/stick"}));

    reply = client->request(delete_text(installed));
    EXPECT_EQ(reply["StatusCode"], 0) << reply.dump();
    EXPECT_TRUE(eventually([&] {
        return tk::read_file(log_file()).find("delete incomplete: Device or resource busy") !=
               std::string::npos;
    })) << tk::read_file(log_file());
    std::set<std::string> left_aside;
    for (const auto& e : fs::directory_iterator(install_))
        if (e.path().filename().string().starts_with(".1.9.3.deleting-"))
            for (const auto& p : left_of(e.path())) left_aside.insert(p);
    EXPECT_EQ(left_aside, (std::set<std::string>{"data", "data/share"}));

    EXPECT_EQ(tk::read_file(theirs / "photos/photo.jpg"), "mine");
    EXPECT_EQ(tk::read_file(theirs / "music/song.ogg"), "mine too");
}
