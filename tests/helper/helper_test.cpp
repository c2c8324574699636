// The web helper driven over its real socket with the protocol's request texts, against the real
// testbed servers. Each test has its own runtime, config and install folders and its own testbed
// on ports the system chose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "helper_fixture.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
namespace tk = orvex::testkit;
using nlohmann::json;
using namespace orvex::helper_test;

TEST_F(HelperTest, DownloadsWithFourRangedConnections) {
    auto helper = start_helper();
    auto client = connect();
    auto first = client->request(download_text("1.9.3", 4));
    EXPECT_EQ(first["StatusCode"], 0);
    auto status = first["HelperProcessStatus"];
    EXPECT_EQ(status["ActiveProcessStatus"], 1);
    EXPECT_EQ(status["ProcessCompleted"], false);
    EXPECT_EQ(status["CanBePaused"], true);
    EXPECT_EQ(status["CanBeCanceled"], true);

    // until_completed polls [UPDATE] every 20 ms for up to 60 s, so a hung helper fails here
    // instead of hanging the run.
    auto end = client->until_completed();
    EXPECT_EQ(end["StatusCode"], 0);
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 1);
    EXPECT_EQ(end["HelperProcessStatus"]["Progress"], 1.0);
    // TotalBytes must equal the archive's size on disk, e.g. the archive under
    // data_dir()/files/orvex/1.9.3. Progress 1.0 alone would not show that the whole file was
    // counted.
    EXPECT_EQ(end["HelperProcessStatus"]["TotalBytes"],
              static_cast<std::int64_t>(fs::file_size(archive_of("1.9.3"))));
    expect_installed(install_ / "1.9.3", "1.9.3");
    // As served() does, the switches are sent with no settings, only to read the server's counters
    // back.
    auto counters = tk::download_switches(testbed_.download_url(), json::object());
    EXPECT_EQ(counters["range_requests"], 4);
    // The completion stays until something new starts: a lost reply must not lose the end.
    EXPECT_EQ(client->update()["HelperProcessStatus"]["ProcessCompleted"], true);
    // The log names the request kinds, never the token.
    std::string log = tk::read_file(root_.path / "config/Velmora/helper.log");
    // The log is read straight from the config folder that start_helper points XDG_CONFIG_HOME at.
    EXPECT_NE(log.find("request: [DOWNLOAD]"), std::string::npos);
    EXPECT_EQ(log.find(token_), std::string::npos);
}

TEST_F(HelperTest, NightlyWithoutVersionAndNeverIntoAnInstallation) {
    auto helper = start_helper();
    auto client = connect();
    // The second nightly entry of the testbed's data set. Its downloadPath is appended to the
    // download server's address.
    auto nightly = tk::dataset()["nightlies"][1];
    // A folder name without a version, since the request below carries none.
    const fs::path dir = install_ / "Nightly_develop";
    // Nightlies carry no Version; no disk matched, so no FreeDiskSpace; a thread amount that
    // was no number arrives as null.
    auto text =
        "[DOWNLOAD]_" +
        json{{"WebUrl", testbed_.download_url() + nightly["downloadPath"].get<std::string>()},
             {"Token", token_},
             {"ThreadAmount", nullptr},
             {"LocalInstallDir", dir.string()}}
            .dump();
    // ASSERT stops the test here, because every later step reads files of this install.
    ASSERT_EQ(client->request(text)["StatusCode"], 0);
    EXPECT_EQ(client->until_completed()["HelperProcessStatus"]["ActiveProcessStatus"], 1);
    auto manifest = json::parse(tk::read_file(dir / "orvex_manifest.json"));
    // The version in the manifest comes from the nightly archive itself, not from the request,
    // which sent no Version.
    EXPECT_EQ(manifest["Version"], "1.11.0-nightly.20261215-0200");
    EXPECT_EQ(manifest["Kind"], "Nightly");
    // Kept so the refused second download can be shown to leave the installed content byte for
    // byte as it was.
    const std::string before = tk::read_file(dir / "Data/content.pak");

    // A second download into the installed folder is refused outright: a failure report would
    // make the launcher delete the folder.
    auto again = client->request(text);
    // The repeated request is refused at once with 2.
    EXPECT_EQ(again["StatusCode"], 2);
    // The earlier completion's status is still reported after the refused request.
    EXPECT_EQ(client->update()["HelperProcessStatus"]["ActiveProcessStatus"], 1);
    EXPECT_EQ(tk::read_file(dir / "Data/content.pak"), before);
    // A folder of the user's that holds no download or installation of the helper's.
    fs::create_directories(install_ / "fremd");
    std::ofstream(install_ / "fremd/eigenes.txt") << "x";
    auto foreign = text;
    // "Nightly_develop" is 15 characters long, so exactly the folder name inside the JSON text is
    // swapped for "fremd".
    foreign.replace(foreign.find("Nightly_develop"), 15, "fremd");
    EXPECT_EQ(client->request(foreign)["StatusCode"], 2);
    EXPECT_EQ(tk::read_file(install_ / "fremd/eigenes.txt"), "x");
}

TEST_F(HelperTest, PauseSavesProgressAndContinueResumesAlsoAfterARestart) {
    // The archive size is the baseline for the served-bytes bound at the end of the test.
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(archive_of("1.9.4")));
    // Throttling keeps the download slow enough to pause mid-body. Resetting the counters makes
    // served() count only this test's bytes.
    tk::download_switches(testbed_.download_url(), {{"throttle", 60000}, {"reset_counters", true}});
    auto helper = start_helper();
    auto client = connect();
    ASSERT_EQ(client->request(download_text("1.9.4", 4))["StatusCode"], 0);
    // The pause must come after real bytes exist, or there would be no progress to save.
    client->until_bytes_written();

    auto paused = client->request("[PAUSE]");
    EXPECT_EQ(paused["StatusCode"], 0);
    EXPECT_EQ(paused["HelperProcessStatus"]["ProcessCompleted"], false);
    EXPECT_EQ(paused["HelperProcessStatus"]["CanBePaused"], true);
    // The byte count in the pause reply is the figure that the info file and later updates must
    // match.
    std::int64_t at_pause = paused["HelperProcessStatus"]["BytesWritten"];
    // The reply comes first; the info file follows once the bytes are on the disk.
    std::string info_text;
    json info;
    // The info file may be read while it is being written, so it is parsed without throwing, and
    // polled until it holds the paused byte count.
    EXPECT_TRUE(eventually([&] {
        info_text = tk::read_file(install_ / "1.9.4/download_info.json");
        info = json::parse(info_text, nullptr, false);
        return info.is_object() && info["BytesWritten"] == at_pause;
    })) << info_text;
    ASSERT_TRUE(info.is_object()) << info_text;
    // Progress strictly between 0 and 1 shows that a partial state was saved, not an empty or
    // finished one.
    EXPECT_GT(info["Progress"].get<double>(), 0.0);
    EXPECT_LT(info["Progress"].get<double>(), 1.0);
    EXPECT_EQ(info["BytesWritten"], at_pause);
    EXPECT_EQ(info_text.find(token_), std::string::npos) << "the token never goes to disk";
    // An [UPDATE] after the pause still reports the same byte count, so nothing was written after
    // the pause reply.
    EXPECT_EQ(client->update()["HelperProcessStatus"]["BytesWritten"], at_pause);

    // The client leaves; the helper keeps the paused download and exits. A new helper takes it
    // up from the folder alone.
    client->close();
    // Once its client closes, the helper ends with exit code 0 and removes its socket (next line),
    // leaving the paused folder for the next helper.
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_FALSE(fs::exists(socket_path()));
    // The throttle is lifted so the resumed run can finish well within until_completed's guard.
    tk::download_switches(testbed_.download_url(), {{"throttle", 0}});
    helper = start_helper();
    client = connect();
    // The new helper has only the folder and the continue request to go on, with no memory of the
    // first run.
    auto resumed = client->request(continue_text("1.9.4", 4));
    EXPECT_EQ(resumed["StatusCode"], 0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 1);
    expect_installed(install_ / "1.9.4", "1.9.4");
    // Nothing written before the pause was fetched again; at most what was on its way when the
    // pause came (less than one range).
    EXPECT_LT(served(), size + size / 4);
}

TEST_F(HelperTest, APauseAfterAContinueIsAnsweredByTheContinuedRun) {
    // The paused run is still making its bytes durable when the continue comes; its end must not
    // count as the continued run's rest, or the next pause is answered before anything paused.
    tk::download_switches(testbed_.download_url(), {{"throttle", 60000}});
    auto helper = start_helper();
    auto client = connect();
    ASSERT_EQ(client->request(download_text("1.9.4"))["StatusCode"], 0);
    client->until_bytes_written();
    ASSERT_EQ(client->request("[PAUSE]")["StatusCode"], 0);
    ASSERT_EQ(client->request(continue_text("1.9.4"))["StatusCode"], 0);
    // Gives the continued run time to start before the second pause arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto paused = client->request("[PAUSE]");
    EXPECT_EQ(paused["StatusCode"], 0) << paused.dump();
    // The message must be the paused text, not whatever the earlier run's end left behind.
    EXPECT_EQ(paused["HelperProcessStatus"]["Msg"], "Pausiert") << paused.dump();
    const auto at = paused["HelperProcessStatus"]["BytesWritten"].get<std::int64_t>();
    // After 300 ms the byte count must not have moved, so the second pause really stopped the
    // continued run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(client->update()["HelperProcessStatus"]["BytesWritten"], at);
    // The throttle is reset at the end, although each test has its own testbed.
    tk::download_switches(testbed_.download_url(), {{"throttle", 0}});
}

TEST_F(HelperTest, ContinueWithoutAPausedDownloadReportsAFailureAndCancelKeepsTheFolder) {
    auto helper = start_helper();
    auto client = connect();
    // The folder the launcher remembers holds no download of ours (someone's own files).
    fs::create_directories(install_ / "1.9.4");
    std::ofstream(install_ / "1.9.4/notizen.txt") << "behalten";
    auto reply = client->request(continue_text("1.9.4"));
    // The continue is answered with 2 straight away, and the failure is also reported as a process
    // end (next lines).
    EXPECT_EQ(reply["StatusCode"], 2);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2);
    // Here Msg is read at the top level of the reply, beside HelperProcessStatus.
    EXPECT_FALSE(end["Msg"].get<std::string>().empty());
    EXPECT_EQ(client->request("[CANCEL]")["StatusCode"], 0);
    EXPECT_EQ(client->update()["HelperProcessStatus"]["ActiveProcessStatus"], 7);
    EXPECT_EQ(tk::read_file(install_ / "1.9.4/notizen.txt"), "behalten");
}

TEST_F(HelperTest, CancelStopsTheDownloadAndRemovesItsFolder) {
    tk::download_switches(testbed_.download_url(), {{"throttle", 60000}});
    auto helper = start_helper();
    auto client = connect();
    ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0);
    client->until_bytes_written();
    EXPECT_EQ(client->request("[CANCEL]")["StatusCode"], 0);
    auto after = client->update();
    // The cancel's end is reported at once through [UPDATE].
    EXPECT_EQ(after["HelperProcessStatus"]["ProcessCompleted"], true);
    EXPECT_EQ(after["HelperProcessStatus"]["ActiveProcessStatus"], 7);
    // The folder's removal may finish after the reply, so the test waits until the install root is
    // empty.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(install_); }));
}

TEST_F(HelperTest, FilesAddedToAPausedDownloadStayWhenItIsCancelledOrDeleted) {
    // The interface cancels a paused download with a [DELETE]; a [CANCEL] comes the same way.
    struct Case {
        // Label for SCOPED_TRACE, so a failure names which way the paused download was ended.
        const char* what;
        bool by_delete;
    } cases[] = {{"cancel", false}, {"delete", true}};
    auto helper = start_helper();
    auto client = connect();
    const fs::path dir = install_ / "1.9.3";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The throttle is set again each round, so the second round pauses mid-body as well.
        tk::download_switches(testbed_.download_url(), {{"throttle", 60000}});
        ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0);
        client->until_bytes_written();
        ASSERT_EQ(client->request("[PAUSE]")["StatusCode"], 0);
        // User files are added only after the pause, so they cannot belong to the download.
        std::ofstream(dir / "notiz.txt") << "behalten";
        fs::create_directories(dir / "Data");
        std::ofstream(dir / "Data/mod.pak") << "mod";
        // The delete names the paused folder, while a [CANCEL] names nothing and acts on the
        // current process.
        auto reply = client->request(c.by_delete ? delete_text(dir) : std::string("[CANCEL]"));
        EXPECT_EQ(reply["StatusCode"], 0) << reply.dump();
        // Gives any removal running in the background time to act before the user's files are
        // read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(tk::read_file(dir / "notiz.txt"), "behalten");
        EXPECT_EQ(tk::read_file(dir / "Data/mod.pak"), "mod");
        // The helper's own download folder and info file are gone, while the user's files stay.
        EXPECT_FALSE(fs::exists(dir / ".orvex-download"));
        EXPECT_FALSE(fs::exists(dir / "download_info.json"));
        // The folder is cleared so the next round starts a fresh download in the same place.
        fs::remove_all(dir);
    }
    tk::download_switches(testbed_.download_url(), {{"throttle", 0}});
}

TEST_F(HelperTest, ServerFailuresEndAsFailedWithAMessage) {
    struct Case {
        const char* what;
        json switches;
        const char* msg_part;
    } cases[] = {
        {"server error", {{"fail_status", 500}}, "HTTP 500"},
        {"cut mid-transfer", {{"fail_after_bytes", 200000}}, "HTTP 503"},
        {"wrong checksum", {{"wrong_checksum", true}}, "Prüfsumme"},
    };
    auto helper = start_helper();
    auto client = connect();
    for (const auto& c : cases) {
        // Copied so reset_counters can be added without touching the case table.
        json switches = c.switches;
        switches["reset_counters"] = true;
        tk::download_switches(testbed_.download_url(), switches);
        ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0) << c.what;
        auto end = client->until_completed();
        // The reply itself succeeds (0), while the process status reports the failure (2).
        EXPECT_EQ(end["StatusCode"], 0);
        EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << c.what;
        // The message must contain the case's text, e.g. "HTTP 500" for the fail_status case.
        EXPECT_NE(end["Msg"].get<std::string>().find(c.msg_part), std::string::npos)
            << c.what << ": " << end["Msg"];
        // A failed fresh download leaves no folder behind.
        EXPECT_FALSE(fs::exists(install_ / "1.9.3")) << c.what;
        // Every switch is put back to off (0, -1, false), so the next case sees only its own
        // fault.
        tk::download_switches(
            testbed_.download_url(),
            {{"fail_status", 0}, {"fail_after_bytes", -1}, {"wrong_checksum", false}});
    }
}

TEST_F(HelperTest, PatchBuildsTheNewVersionBesideAndRemovesTheOldOne) {
    auto helper = start_helper();
    auto client = connect();
    install(*client, "1.9.3");
    // A real path from the product server, expected to take two steps from 1.9.3 to 1.10.0.
    auto path = patch_path("1.9.3", "1.10.0");
    ASSERT_EQ(path["Steps"].size(), 2u);

    // A patch that does not fit the installation fails and leaves it untouched.
    json wrong = path;
    // The path now claims to start at 1.9.4 and keeps only its last step, so it does not fit the
    // 1.9.3 folder.
    wrong["FromVersion"] = "1.9.4";
    wrong["Steps"].erase(0);
    // The mismatch is not caught when the request is read: it is accepted with 0 and fails as a
    // process (next line).
    EXPECT_EQ(client->request(patch_text(wrong, install_ / "1.9.3"))["StatusCode"], 0);
    EXPECT_EQ(client->until_completed()["HelperProcessStatus"]["ActiveProcessStatus"], 2);
    expect_installed(install_ / "1.9.3", "1.9.3");

    auto started = client->request(patch_text(path, install_ / "1.9.3"));
    EXPECT_EQ(started["StatusCode"], 0);
    // A running patch reports status 8, both in the start reply and at its end.
    EXPECT_EQ(started["HelperProcessStatus"]["ActiveProcessStatus"], 8);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 8) << end.dump();
    expect_installed(install_ / "1.10.0", "1.10.0");
    EXPECT_FALSE(fs::exists(install_ / "1.9.3"));
    // The old version, renamed aside, is removed in the background.
    EXPECT_TRUE(eventually([&] {
        // Only 1.10.0 may remain in the install root: no staging folder and no old version renamed
        // aside.
        return std::distance(fs::directory_iterator(install_), fs::directory_iterator()) == 1;
    })) << "no staging or removed folder left";
}

TEST_F(HelperTest, APatchThatCannotCopyOrApplyFailsAndKeepsTheOldVersion) {
    auto helper = start_helper();
    auto client = connect();
    install(*client, "1.9.3");
    // A FIFO inside the installation: an entry that is neither a file nor a folder.
    const fs::path fifo = install_ / "1.9.3/Data.pipe";
    struct Case {
        const char* what;
        json path;
        bool with_fifo;
        const char* msg_part;
    } cases[] = {
        // Only files and folders are copied: the copy stops at anything else.
        {"an entry that is no file", one_step_path("1.9.3", "1.9.4"), true,
         "Kopie der Installation fehlgeschlagen: "},
        // A product archive where the patch should be: the step itself fails.
        {"a step that is no patch", one_step_path("1.9.3", "1.9.4"), false,
         "Patch 1.9.3 → 1.9.4 fehlgeschlagen: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.with_fifo) {
            // The FIFO is made only for the first case, so the second case fails at the step, not
            // at the copy.
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        }
        ASSERT_EQ(client->request(patch_text(c.path, install_ / "1.9.3"))["StatusCode"], 0);
        auto end = client->until_completed();
        EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
        // The message must start with the case's prefix, which names the stage that failed.
        EXPECT_NE(end["Msg"].get<std::string>().find(c.msg_part), std::string::npos) << end["Msg"];
        // The FIFO is removed before expect_installed, because diff -r against the archive would
        // report it as an extra entry.
        if (c.with_fifo) fs::remove(fifo);
        // A failed patch never leaves the target version's folder.
        EXPECT_FALSE(fs::exists(install_ / "1.9.4"));
        expect_installed(install_ / "1.9.3", "1.9.3");
        // Only 1.9.3 may remain, so the staged copy was removed after the failure.
        EXPECT_TRUE(eventually([&] {
            return std::distance(fs::directory_iterator(install_), fs::directory_iterator()) == 1;
        })) << "no staged copy left";
    }
}

TEST_F(HelperTest, DeleteRemovesInstallationsOnly) {
    auto helper = start_helper();
    auto client = connect();
    install(*client, "1.9.3");
    fs::create_directories(install_ / "fremd");
    std::ofstream(install_ / "fremd/daten.txt") << "behalten";
    struct Case {
        // Folder to delete, the status its delete must be answered with, and whether to wait for
        // it to vanish.
        fs::path dir;
        int status;
        bool gone;
    } cases[] = {
        {install_ / "1.9.3", 0, true},
        {install_ / "fremd", 2, false},
        {install_ / "gibt-es-nicht", 0, true},
        {install_ / "fremd/../1.9.3", 1, false},
        {"/", 1, false},
    };
    for (const auto& c : cases) {
        std::string text = "[DELETE]_" + json{{"LocalInstallDir", c.dir.string()}}.dump();
        EXPECT_EQ(client->request(text)["StatusCode"], c.status) << c.dir;
        if (c.gone) {
            EXPECT_TRUE(eventually([&] { return !fs::exists(c.dir); })) << c.dir;
        }
    }
    EXPECT_EQ(tk::read_file(install_ / "fremd/daten.txt"), "behalten");
    // Only fremd remains in the install root.
    EXPECT_TRUE(eventually([&] {
        return std::distance(fs::directory_iterator(install_), fs::directory_iterator()) == 1;
    }));
}

namespace {
// Makes a file or folder immutable while it lives: even root can then neither remove nor rename
// it. Not set where the file system or the privileges do not allow it.
class Immutable {
  public:
    // O_RDONLY also opens a directory, so one class covers both the file case and the folder case.
    explicit Immutable(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
        int flags = 0;
        // When the open or the flag read fails, set_ stays false and the destructor leaves the
        // flags alone.
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
        flags |= FS_IMMUTABLE_FL;
        // Setting the flag needs privileges (CAP_LINUX_IMMUTABLE) and file system support; set()
        // reports whether it took.
        set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~Immutable() {
        int flags = 0;
        // The flag is cleared only when this object set it, so the temp folder can be removed
        // after the test.
        if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying would clear the flag and close the descriptor twice.
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

  private:
    int fd_;
    bool set_ = false;
};
}  // namespace

TEST_F(HelperTest, ADeleteThatCannotRemoveReportsTheFailureAndKeepsTheFiles) {
    auto helper = start_helper();
    auto client = connect();
    install(*client, "1.9.3");
    // An unfinished download in a folder that holds the user's files too: only its own files go.
    const fs::path unfinished = plant_unfinished_download("1.9.2");
    struct Case {
        const char* what;
        fs::path dir, locked;
    } cases[] = {
        {"a download file that cannot be removed", unfinished,
         unfinished / ".orvex-download/package.zip.part"},
        {"an installation that cannot be renamed aside", install_ / "1.9.3", install_ / "1.9.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The lock lasts for one case only; it is lifted when the iteration ends.
        Immutable lock(c.locked);
        // GTEST_SKIP ends the whole test, not just this case, where immutable flags cannot be set.
        if (!lock.set()) GTEST_SKIP() << "no immutable files here";
        auto reply = client->request(delete_text(c.dir));
        EXPECT_EQ(reply["StatusCode"], 2) << reply.dump();
        // rfind with position 0 is a prefix check: the message must begin with that text.
        EXPECT_EQ(reply["Msg"].get<std::string>().rfind("Löschen fehlgeschlagen: ", 0), 0u)
            << reply["Msg"];
        // The locked entry still exists after the failed delete.
        EXPECT_TRUE(fs::exists(c.locked));
    }
    // The user's file in the unfinished folder is untouched.
    EXPECT_EQ(tk::read_file(unfinished / "eigenes.txt"), "behalten");
    expect_installed(install_ / "1.9.3", "1.9.3");
    // A rename that failed is not left recorded: the records hold only what is being changed.
    std::error_code ec;
    // The error_code form makes a missing folder count as empty (distance 0) instead of throwing.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.path / "config/Velmora/helper-state", ec),
                            fs::directory_iterator()),
              0);
}

// A staged patch folder of an earlier helper is swept when a request touches its folder; one that
// cannot be renamed aside stays, and the request is served all the same.
TEST_F(HelperTest, ALeftoverThatCannotBeRenamedStaysAndTheRequestIsServed) {
    auto helper = start_helper();
    auto client = connect();
    install(*client, "1.9.3");
    // The name of a staged patch folder for 1.10.0. The mark file added below makes it the
    // helper's own.
    const fs::path leftover = install_ / ".1.10.0.patching";
    fs::create_directories(leftover / "Data");
    std::ofstream(leftover / "Data/big.pak") << "halb";
    std::ofstream(leftover / ".orvex-helper-leftover").close();
    // An immutable folder cannot be renamed, so sweeping it must fail without failing the delete
    // request.
    Immutable lock(leftover);
    if (!lock.set()) GTEST_SKIP() << "no immutable files here";
    // The delete names the installation, not the leftover; the sweep of the leftover only comes
    // along with it.
    auto reply = client->request(delete_text(install_ / "1.9.3"));
    EXPECT_EQ(reply["StatusCode"], 0) << reply.dump();
    EXPECT_EQ(reply["Msg"], "Gelöscht");
    EXPECT_TRUE(eventually([&] { return !fs::exists(install_ / "1.9.3"); }));
    // The leftover's content is kept unchanged.
    EXPECT_EQ(tk::read_file(leftover / "Data/big.pak"), "halb");
}

// Folders of the leftover names that the helper did not make (no mark of its own inside) are the
// user's: no request sweeps them, a patch never takes one for its staged copy, and the helper's
// own marked leftovers beside them still go.
TEST_F(HelperTest, OnlyTheHelpersOwnMarkedLeftoversAreSwept) {
    auto helper = start_helper();
    auto client = connect();
    install(*client, "1.9.3");
    // Named like a folder renamed aside for deletion, but it holds no mark, so it counts as the
    // user's.
    const fs::path dead = install_ / ".photos.deleting-999999-1";
    struct Case {
        const char* request;
        // Each case sends its request and returns the first reply, waiting for the process where
        // there is one.
        std::function<json()> send;
    } cases[] = {
        {"delete of a missing folder",
         [&] { return client->request(delete_text(install_ / "1.9.2")); }},
        {"download beside",
         [&] {
             // A download of another version into the same install root, awaited to its end.
             auto r = client->request(download_text("1.9.4"));
             client->until_completed();
             return r;
         }},
        {"patch whose staging name is taken",
         [&] {
             // A folder of the user's takes the staging name that the patch would use, so the
             // patch must fail rather than take it over.
             fs::create_directories(install_ / ".1.10.0.patching");
             std::ofstream(install_ / ".1.10.0.patching/mine.txt") << "meins";
             auto r =
                 client->request(patch_text(patch_path("1.9.3", "1.10.0"), install_ / "1.9.3"));
             auto end = client->until_completed();
             EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
             EXPECT_EQ(tk::read_file(install_ / ".1.10.0.patching/mine.txt"), "meins");
             // The failed patch leaves 1.9.3 installed as it was.
             expect_installed(install_ / "1.9.3", "1.9.3");
             return r;
         }},
    };
    // Round numbers give each round's planted leftovers fresh names, so a later round cannot pass
    // on folders already swept.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ++round;
        // The user's folders are made again each round (creating them again is harmless), with the
        // same content.
        fs::create_directories(install_ / ".backup.patching");
        std::ofstream(install_ / ".backup.patching/mine.txt") << "meins";
        fs::create_directories(dead);
        std::ofstream(dead / "foto.jpg") << "foto";
        // What killed helpers left, each with the helper's mark.
        const fs::path staged = install_ / (".1.8." + std::to_string(round) + ".patching"),
                       aside = install_ / (".1.7.0.deleting-999999-" + std::to_string(round));
        // Both marked leftovers get a file and the mark, as a killed helper would leave them.
        for (const auto& own : {staged, aside}) {
            fs::create_directories(own / "Data");
            std::ofstream(own / "Data/content.pak") << "halb";
            std::ofstream(own / ".orvex-helper-leftover").close();
        }
        EXPECT_EQ(c.send()["StatusCode"], 0);
        // The helper's marked leftovers go, possibly in the background, hence the wait.
        EXPECT_TRUE(eventually([&] { return !fs::exists(staged) && !fs::exists(aside); }))
            << "the helper's own leftovers go";
        // A pause before checking, so a late sweep of the user's folders would be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(tk::read_file(install_ / ".backup.patching/mine.txt"), "meins");
        EXPECT_EQ(tk::read_file(dead / "foto.jpg"), "foto");
    }
}

// Older helpers marked a folder inside before they renamed it aside; one killed in between left
// the mark in a folder the user keeps. Such folders take a delete, a download and a patch again,
// and no mark is carried on.
TEST_F(HelperTest, FoldersAnOlderHelperLeftItsMarkInAreTakenUpAgain) {
    auto helper = start_helper();
    auto client = connect();
    // A paused download without a user file, and with the mark inside, as an older helper killed
    // mid-rename would leave it.
    auto paused_with_mark = [&] {
        const fs::path dir = plant_unfinished_download("1.9.3");
        fs::remove(dir / "eigenes.txt");
        std::ofstream(dir / ".orvex-helper-leftover").close();
        return dir;
    };
    {
        SCOPED_TRACE("delete of a paused download");
        const fs::path dir = paused_with_mark();
        // The marked paused folder still takes a delete and is removed.
        EXPECT_EQ(client->request(delete_text(dir))["Msg"], "Gelöscht");
        EXPECT_TRUE(eventually([&] { return !fs::exists(dir); }));
    }
    {
        SCOPED_TRACE("download into it again");
        // The planted folder is then downloaded into again and ends as a full installation.
        paused_with_mark();
        install(*client, "1.9.3");
        expect_installed(install_ / "1.9.3", "1.9.3");
    }
    {
        SCOPED_TRACE("patch of an installation");
        // The installation itself now holds the mark; a patch must still take it and finish with
        // status 8.
        std::ofstream(install_ / "1.9.3/.orvex-helper-leftover").close();
        ASSERT_EQ(client->request(
                      patch_text(patch_path("1.9.3", "1.9.4"), install_ / "1.9.3"))["StatusCode"],
                  0);
        EXPECT_EQ(client->until_completed()["HelperProcessStatus"]["ActiveProcessStatus"], 8);
        // expect_installed's diff against the archive shows the mark was not carried into 1.9.4.
        expect_installed(install_ / "1.9.4", "1.9.4");
    }
}

TEST_F(HelperTest, AddressesOutsideTheDownloadServerAreRefused) {
    auto helper = start_helper();
    auto client = connect();
    const std::string own = testbed_.download_url();
    const std::string file = "/files/orvex/1.9.3/orvex-1.9.3.zip";
    // Each address differs from the download server in one part: another port, user info, scheme,
    // a file URL, another loopback host, or a backslash before an @.
    for (const std::string& url : std::vector<std::string>{
             testbed_.product_url() + file, "http://user@" + own.substr(7) + file,
             "https://" + own.substr(7) + file, "file:///etc/passwd",
             "http://127.0.0.2:" + std::to_string(testbed_.download_port()) + file,
             own + "\\@evil.test" + file}) {
        auto text = "[DOWNLOAD]_" + json{{"WebUrl", url},
                                         {"Token", token_},
                                         {"ThreadAmount", 4},
                                         {"Version", "1.9.3"},
                                         {"LocalInstallDir", (install_ / "1.9.3").string()}}
                                        .dump();
        // Each is refused with status 1 before anything is written.
        EXPECT_EQ(client->request(text)["StatusCode"], 1) << url;
    }
    // The install root is never created, so no refused request made a folder.
    EXPECT_FALSE(fs::exists(install_));
    // The download server saw no file request at all.
    EXPECT_EQ(tk::download_switches(own, json::object())["file_requests"], 0);
}

TEST_F(HelperTest, EveryRequestLineGetsExactlyOneReply) {
    auto helper = start_helper();
    auto client = connect();
    // The path is dumped as a JSON string with its quotes and escapes, so it can be spliced into
    // the hand-written request texts.
    const std::string dir = json(install_ / "1.9.3").dump();
    auto patch = [&](const std::string& path) {
        return "[PATCH_PATH]_{\"LocalInstallDir\":" + dir + ",\"PatchPath\":" + path + "}";
    };
    // An open patch path; each case appends its Steps value and the closing brace.
    const std::string route = R"({"FromVersion":"1.9.3","ToVersion":"1.9.4","Steps":)";
    struct Case {
        std::string line;
        int status;
        // An empty msg means only the status code is checked.
        std::string msg = {};  // checked where given
    } cases[] = {
        {"", 1, "Unbekannte Anfrage"},
        {"[NOPE]", 1, "Unbekannte Anfrage"},
        {"[DOWNLOAD]_{kaputt", 1, "Ungültige Anfrage: kein JSON-Objekt"},
        {"[DELETE]_[]", 1, "Ungültige Anfrage: kein JSON-Objekt"},
        {"[PAUSE]", 1},
        {"[UPDATE]", 0},
        {"[DELETE]_{\"LocalInstallDir\":\"relativ/pfad\"}", 1},
        {"[DOWNLOAD]_" + std::string(5000, 'x'), 1},
        // Members of the wrong type read as absent, each request's checks in their order.
        {"[DELETE]_{}", 1, "LocalInstallDir fehlt"},
        {"[DELETE]_{\"LocalInstallDir\":7}", 1, "LocalInstallDir fehlt"},
        {"[CONTINUE]_{\"LocalInstallDir\":\"\"}", 1, "LocalInstallDir fehlt"},
        {"[DOWNLOAD]_{\"WebUrl\":5,\"LocalInstallDir\":" + dir + "}", 1,
         "Download-Adresse gehört nicht zum Download-Server"},
        {patch("\"1.9.4\""), 1, "PatchPath fehlt"},
        {"[PATCH_PATH]_{\"LocalInstallDir\":" + dir + "}", 1, "Ungültige Versionen im Patchpfad"},
        {patch(R"({"FromVersion":1,"ToVersion":"1.9.4"})"), 1, "Ungültige Versionen im Patchpfad"},
        {patch(route + R"([{"DownloadPath":"http://elsewhere.invalid/p"}]})"), 1,
         "Patch-Adresse gehört nicht zum Download-Server"},
        {patch(route + R"([{"CompressedSize":"groß"}]})"), 2, "Interner Fehler"},
        {patch(route + R"("kein Schritt"})"), 2, "Interner Fehler"},
    };
    // Every line, even an empty one or a 5000-byte one, must get exactly one reply, or each later
    // request would read the previous reply.
    for (const auto& c : cases) {
        auto reply = client->request(c.line);
        EXPECT_EQ(reply["StatusCode"], c.status) << c.line;
        if (!c.msg.empty()) {
            EXPECT_EQ(reply["Msg"], c.msg) << c.line;
        }
    }
    // Two requests in one write get two replies, in order.
    auto replies = client->raw("[UPDATE]\n[NOPE]");
    // If the first read ended at the only newline, it held the first reply alone, so a second read
    // fetches the other.
    if (replies.find('\n') == replies.size() - 1) replies += client->read_once();
    // The second reply is whatever follows the first newline.
    auto second = replies.substr(replies.find('\n') + 1);
    EXPECT_EQ(json::parse(replies.substr(0, replies.find('\n')))["StatusCode"], 0);
    EXPECT_EQ(json::parse(second)["StatusCode"], 1);
    // [EXIT] is answered with 0, and the helper then ends with exit code 0.
    EXPECT_EQ(client->request("[EXIT]")["StatusCode"], 0);
    EXPECT_EQ(helper.wait(), 0);
}

TEST_F(HelperTest, OneClientAtATimeAndASecondHelperLeavesTheLiveSocket) {
    auto helper = start_helper();
    auto first = connect();
    EXPECT_EQ(first->update()["StatusCode"], 0);
    int error = 0;
    // A second connection while the first is open must fail with ECONNREFUSED.
    int second = connect_to(socket_path(), &error);
    EXPECT_LT(second, 0) << "a second client must not be connected";
    EXPECT_EQ(error, ECONNREFUSED);

    auto other = start_helper();
    // A second helper exits with code 1 and leaves the live socket in place (next line).
    EXPECT_EQ(other.wait(), 1);
    EXPECT_TRUE(fs::exists(socket_path()));
    EXPECT_EQ(first->update()["StatusCode"], 0) << "the first client is still served";
}

TEST_F(HelperTest, AStaleSocketIsReplaced) {
    {
        // Binds a Unix socket at the pipe path and closes it without unlinking, leaving a socket
        // file nobody listens on.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // ASSERT here: without the stale file the test would prove nothing.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);  // left behind as by a crash
    }
    auto helper = start_helper();
    auto client = connect();
    // The new helper replaced the stale socket and serves.
    EXPECT_EQ(client->update()["StatusCode"], 0);
}

TEST_F(HelperTest, APipePathTakenByANonSocketIsLeftAndTheHelperEnds) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"a file", [](const fs::path& p) { std::ofstream(p) << "fremd"; }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears whatever the previous case left, so each case plants its own entry.
        fs::remove(socket_path());
        c.make(socket_path());
        auto helper = start_helper();
        // The helper's refusal is seen only in its log, which is polled for the exact reason.
        bool refused = eventually([&] {
            return tk::read_file(log_file())
                       .find(
                           "cannot serve the pipe: the pipe path is taken by something that is no "
                           "socket") != std::string::npos;
        });
        EXPECT_TRUE(refused) << tk::read_file(log_file());
        // If the refusal never came, the helper is ended so wait() cannot hang the test.
        if (!refused) helper.terminate();
        // 1 is expected after the refusal, otherwise 128 plus SIGTERM after the terminate.
        EXPECT_EQ(helper.wait(), refused ? 1 : 128 + SIGTERM);
        // The entry is not turned into a socket, and symlink_status checks that it still exists
        // without following it.
        EXPECT_FALSE(fs::is_socket(socket_path()));
        EXPECT_TRUE(fs::exists(fs::symlink_status(socket_path())));
    }
}

TEST_F(HelperTest, ClientsOfAnotherUserAreRefused) {
    // setpriv can switch to another user only as root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    auto helper = start_helper();
    // The probe needs the socket file to exist before it tries to connect.
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_path()); }));
    std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                            std::string(ORVEX_PROBE_CLIENT) + " " + socket_path().string();
    // The socket is private to its user...
    EXPECT_EQ(tk::run_command(as_nobody), "connect-failed EACCES\n");
    // ...and with the file modes opened up, the peer check still turns the stranger away.
    fs::permissions(root_.path, fs::perms::all);
    fs::permissions(run_dir_, fs::perms::all);
    fs::permissions(socket_path(), fs::perms::all);
    // The probe's "closed" means it did connect but the helper closed the connection at once.
    EXPECT_EQ(tk::run_command(as_nobody), "closed\n");
    auto client = connect();
    EXPECT_EQ(client->update()["StatusCode"], 0) << "the owner is still served";
    // The refusal is logged with the stranger's user number.
    EXPECT_NE(tk::read_file(root_.path / "config/Velmora/helper.log")
                  .find("refused a client of user 65534"),
              std::string::npos);
}

namespace {
// A loopback HTTP server that takes connections and never answers.
class StalledServer {
  public:
    // The port is listened on but connections are never accepted: the kernel completes them into
    // the backlog, so a client's request waits forever.
    StalledServer() { fd_ = listen_on_loopback(url_); }
    // Closing the listening socket on destruction also drops the connections still waiting in the
    // backlog.
    ~StalledServer() { ::close(fd_); }
    const std::string& url() const { return url_; }

  private:
    int fd_;
    std::string url_;
};

// User and system CPU time of a process so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    // In /proc/<pid>/stat the process name is in parentheses and may hold spaces, so fields are
    // read after the last ')'.
    std::string stat = tk::read_file("/proc/" + std::to_string(pid) + "/stat");
    // Skipping ") " lands on field 3 (the state), e.g. "1234 (helper) S 1 ..." leaves "S 1 ...",
    // so counting starts at i = 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        // Fields 14 and 15 of the stat line are utime and stime, counted in clock ticks.
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}
}  // namespace

TEST_F(HelperTest, EveryReplyFitsOneReadAndKeepsItsStatusWhateverTheMessageHolds) {
    auto helper = start_helper();
    auto client = connect();
    // An empty folder, so the patch finds no version there and fails with a message that quotes
    // the requested FromVersion.
    fs::create_directories(install_ / "leer");
    struct Case {
        const char* what;
        std::string from;
    } cases[] = {
        {"control characters", std::string(190, '\x01')},
        {"quotes and backslashes", std::string(300, '"') + std::string(300, '\\')},
        {"long umlauts",
         [] {
             // 400 "ä" at two UTF-8 bytes each come to 800 bytes, before the rest of the message.
             std::string t;
             for (int i = 0; i < 400; ++i) t += "\xC3\xA4";
             return t;
         }()},
    };
    for (const auto& c : cases) {
        // The odd text is the patch's FromVersion both in the path and in its one step.
        json path = {{"FromVersion", c.from},
                     {"ToVersion", "1.10.0"},
                     {"Steps", json::array({{{"FromVersion", c.from},
                                             {"ToVersion", "1.10.0"},
                                             {"DownloadPath", url_of("1.10.0")}}})}};
        std::string text = "[PATCH_PATH]_" + json{{"PatchPath", path},
                                                  {"LocalInstallDir", (install_ / "leer").string()},
                                                  {"Token", token_}}
                                                 .dump();
        // Accepted with 0; the failure shows only in the following [UPDATE].
        EXPECT_EQ(client->request(text)["StatusCode"], 0) << c.what;
        // The failure names the version; the reply must still say the patch has ended.
        auto end = client->update();
        ASSERT_TRUE(end.contains("HelperProcessStatus")) << c.what << ": " << end.dump();
        // The reply must still be whole JSON that reports the patch as ended.
        EXPECT_EQ(end["HelperProcessStatus"]["ProcessCompleted"], true) << c.what;
        EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << c.what;
        EXPECT_NE(end["Msg"].get<std::string>().find("Im Ordner liegt nicht die Version"),
                  std::string::npos)
            << c.what;
    }
}

TEST_F(HelperTest, ASecondHelperThatGivesUpLeavesTheServingHelpersLog) {
    auto helper = start_helper();
    auto client = connect();
    // A [PAUSE] with nothing running is answered with 1, and the request is logged.
    EXPECT_EQ(client->request("[PAUSE]")["StatusCode"], 1);
    ASSERT_TRUE(eventually(
        [&] { return tk::read_file(log_file()).find("request: [PAUSE]") != std::string::npos; }));
    auto other = start_helper();
    // The second helper gives up with exit code 1, yet the log still holds the serving helper's
    // lines (next checks).
    EXPECT_EQ(other.wait(), 1);
    std::string log = tk::read_file(log_file());
    EXPECT_NE(log.find("client connected"), std::string::npos) << log;
    EXPECT_NE(log.find("request: [PAUSE]"), std::string::npos) << log;
    EXPECT_NE(log.find("cannot serve the pipe: another web helper serves the pipe"),
              std::string::npos)
        << log;
    // The next helper that serves starts its log afresh.
    client->close();
    // The client's close lets the serving helper end with exit code 0.
    EXPECT_EQ(helper.wait(), 0);
    helper = start_helper();
    client = connect();
    EXPECT_EQ(client->update()["StatusCode"], 0);
    log = tk::read_file(log_file());
    // The log of the new helper no longer holds the old [PAUSE] line, so the log started afresh.
    EXPECT_EQ(log.find("request: [PAUSE]"), std::string::npos) << log;
    EXPECT_NE(log.find("client connected"), std::string::npos) << log;
}

TEST_F(HelperTest, AcceptFailuresBackOffInsteadOfSpinning) {
    // The fewest descriptors the helper can serve with: then accepting a client fails (EMFILE).
    tk::Child helper;
    // Raises the descriptor limit from 5 until the helper manages to make its socket. A helper
    // that fails at a lower limit is reaped before the next try.
    for (int limit = 5; limit < 32 && !fs::exists(socket_path()); ++limit) {
        helper = start_helper({"prlimit", "--nofile=" + std::to_string(limit)});
        // A 1-second guard is enough for each try; the default 60 s would make the search slow.
        eventually([&] { return fs::exists(socket_path()); }, std::chrono::seconds(1));
        if (!fs::exists(socket_path())) helper.wait();
    }
    ASSERT_TRUE(fs::exists(socket_path()));
    // The connect succeeds at the socket level, while the helper's accept is expected to fail for
    // lack of descriptors.
    int fd = connect_to(socket_path());
    ASSERT_GE(fd, 0);
    Client client(fd);
    // Gives the failing accept time to start before the measurement begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = cpu_ticks(helper.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // CPU ticks used by the helper over the 2-second window.
    const long used = cpu_ticks(helper.pid()) - before;
    // A retry loop without a pause burns the two seconds whole (about 200 ticks).
    EXPECT_LT(used, 50) << "ticks of CPU in 2 s while accept fails";
    // The failing accept is logged.
    EXPECT_NE(tk::read_file(log_file()).find("cannot accept a client"), std::string::npos);
}

TEST_F(HelperTest, AStrayInfoFileLosesOnlyWhatTheHelperWrote) {
    // A folder of the user's with an info file of some other download in it: whatever the
    // helper then does there, the user's files stay.
    enum class Then {
        Finish,
        Cancel,
        ServerFails,
        ContinueElsewhereThenCancel,
        Delete,
        ContinueThenCancel
    };
    // One way the helper ends up acting on the folder, and whether the info file claims that
    // nothing in it is foreign.
    struct Case {
        const char* what;
        Then then;
        // An info file may claim that nothing in the folder is foreign: that proves nothing.
        bool claims_all = false;
    } cases[] = {
        {"a download that succeeds", Then::Finish},
        {"a download cancelled mid-body", Then::Cancel},
        {"a download the server breaks off", Then::ServerFails},
        {"a refused continue, then cancel", Then::ContinueElsewhereThenCancel},
        {"a delete", Then::Delete},
        {"a delete, the info naming nothing foreign", Then::Delete, true},
        {"a continue, the info naming nothing foreign, then cancel", Then::ContinueThenCancel,
         true},
    };
    auto helper = start_helper();
    auto client = connect();
    const fs::path dir = install_ / "1.9.3";
    for (const auto& c : cases) {
        // Each case starts from a fresh folder: the helper's download folder, a save folder and a
        // user file, beside a stray info file.
        fs::remove_all(dir);
        fs::create_directories(dir / ".orvex-download");
        fs::create_directories(dir / "Spielstände");
        // For the refused-continue case the info names another host, so the continue is refused.
        // Otherwise it names another version on the own server.
        std::string stray = c.then == Then::ContinueElsewhereThenCancel
                                ? "http://elsewhere.test/files/orvex/1.9.3/orvex-1.9.3.zip"
                                : testbed_.download_url() + "/files/orvex/1.8.2/orvex-1.8.2.zip";
        json info = {{"Kind", "Download"},
                     {"WebUrl", stray},
                     {"PartFile", ".orvex-download/package.zip.part"}};
        // An empty Foreign list claims that nothing in the folder is the user's.
        if (c.claims_all) info["Foreign"] = json::array();
        std::ofstream(dir / "download_info.json") << info.dump();
        std::ofstream(dir / ".orvex-download/package.zip.part") << "alt";
        std::ofstream(dir / "eigenes.txt") << "behalten";
        std::ofstream(dir / "Spielstände/1.sav") << "spielstand";
        // Only the cancel cases are throttled and only ServerFails breaks off mid-transfer; -1 and
        // 0 turn those switches off.
        tk::download_switches(
            testbed_.download_url(),
            {{"throttle", c.then == Then::Cancel || c.then == Then::ContinueThenCancel ? 60000 : 0},
             {"fail_after_bytes", c.then == Then::ServerFails ? 200000 : -1},
             {"reset_counters", true}});
        switch (c.then) {
            case Then::Finish:
                ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0);
                EXPECT_EQ(client->until_completed()["HelperProcessStatus"]["ActiveProcessStatus"],
                          1);
                // The finished download's manifest names 1.9.3, not the version the stray info
                // named.
                EXPECT_EQ(json::parse(tk::read_file(dir / "orvex_manifest.json"))["Version"],
                          "1.9.3");
                break;
            case Then::Cancel:
                ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0);
                client->until_bytes_written();
                EXPECT_EQ(client->request("[CANCEL]")["Msg"], "Abgebrochen");
                break;
            case Then::ServerFails:
                ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0);
                EXPECT_EQ(client->until_completed()["HelperProcessStatus"]["ActiveProcessStatus"],
                          2);
                break;
            case Then::ContinueElsewhereThenCancel:
                // The continue is refused with 2, and the cancel after it is still accepted.
                EXPECT_EQ(client->request(continue_text("1.9.3"))["StatusCode"], 2);
                EXPECT_EQ(client->request("[CANCEL]")["StatusCode"], 0);
                break;
            case Then::Delete:
                EXPECT_EQ(client->request(delete_text(dir))["StatusCode"], 0);
                break;
            case Then::ContinueThenCancel:
                ASSERT_EQ(client->request(continue_text("1.9.3"))["StatusCode"], 0);
                client->until_bytes_written();
                EXPECT_EQ(client->request("[CANCEL]")["Msg"], "Abgebrochen");
                break;
        }
        // Background deletes, if any, have had their time.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // In every case the user's top-level file and the file in the save folder survive.
        EXPECT_EQ(tk::read_file(dir / "eigenes.txt"), "behalten") << c.what;
        EXPECT_EQ(tk::read_file(dir / "Spielstände/1.sav"), "spielstand") << c.what;
        // The helper's part folder must be gone except after a finished download or a refused
        // continue.
        if (c.then != Then::Finish && c.then != Then::ContinueElsewhereThenCancel) {
            EXPECT_FALSE(fs::exists(dir / ".orvex-download"))
                << c.what << ": the helper's files go";
        }
    }
    // Puts the switches back to off after the loop.
    tk::download_switches(testbed_.download_url(), {{"throttle", 0}, {"fail_after_bytes", -1}});
}

TEST_F(HelperTest, ADownloadKilledBeforeTheServerAnsweredCanBeContinued) {
    StalledServer stalled;
    // The helper is told that the stalled server is its download server, so the address below
    // passes its check.
    auto helper = start_helper({}, stalled.url());
    auto client = connect();
    const fs::path dir = install_ / "1.9.3";
    const std::string url = stalled.url() + "/files/orvex/1.9.3/orvex-1.9.3.zip";
    // No ThreadAmount is given, as in the nightly test.
    std::string text = "[DOWNLOAD]_" + json{{"WebUrl", url},
                                            {"Token", token_},
                                            {"Version", "1.9.3"},
                                            {"LocalInstallDir", dir.string()}}
                                           .dump();
    ASSERT_EQ(client->request(text)["StatusCode"], 0);
    // The server has not answered the first request yet, and will not.
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "download_info.json"); },
                           std::chrono::seconds(5)));
    ::kill(helper.pid(), SIGKILL);
    // SIGKILL gives the helper no chance to tidy up; wait() is expected to report 128 plus the
    // signal.
    EXPECT_EQ(helper.wait(), 128 + SIGKILL);
    client->close();
    auto info = json::parse(tk::read_file(dir / "download_info.json"), nullptr, false);
    ASSERT_TRUE(info.is_object());
    // The info file left behind records the download's address, which is what a continue needs.
    EXPECT_EQ(info["WebUrl"], url);

    helper = start_helper({}, stalled.url());
    client = connect();
    // The continue is accepted on the folder alone, although no byte had ever arrived.
    auto resumed = client->request(continue_text("1.9.3"));
    EXPECT_EQ(resumed["StatusCode"], 0) << resumed.dump();
}

// A patch of 1.9.3 to 1.10.0 whose installation holds one large file (sparse here, but copied
// byte for byte), caught while its copy is inside that file.
class LargePatchTest : public HelperTest {
  protected:
    // Installs 1.9.3, grows Data/big.pak to the given size as a sparse file, starts the real patch
    // to 1.10.0, and returns once the staged copy of big.pak has bytes.
    void start_large_patch(Client& client, int gigabytes = 3) {
        old_dir_ = install_ / "1.9.3";
        install(client, "1.9.3");
        content_ = tk::read_file(old_dir_ / "Data/content.pak");
        // Gigabytes to bytes: 3 << 30 is 3221225472.
        big_ = std::uintmax_t(gigabytes) << 30;
        tk::run_command("truncate -s " + std::to_string(big_) + " '" +
                        (old_dir_ / "Data/big.pak").string() + "'");
        auto path = tk::http(testbed_.product_url(), "GET",
                             "/api/patch/path?fromVersion=1.9.3&toVersion=1.10.0")
                        .json();
        std::string text = "[PATCH_PATH]_" + json{{"PatchPath", path},
                                                  {"LocalInstallDir", old_dir_.string()},
                                                  {"ThreadAmount", 2},
                                                  {"Token", token_}}
                                                 .dump();
        ASSERT_EQ(client.request(text)["StatusCode"], 0);
        const fs::path staged = install_ / ".1.10.0.patching/Data/big.pak";
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            // A missing file sets ec and is treated as size 0 rather than throwing.
            return fs::file_size(staged, ec) > 0 && !ec;
        })) << "the copy reached the large file";
    }
    // The old version is checked against the state saved by start_large_patch: content.pak,
    // big.pak's size and the manifest's version.
    void expect_old_version_intact() {
        EXPECT_EQ(tk::read_file(old_dir_ / "Data/content.pak"), content_);
        EXPECT_EQ(fs::file_size(old_dir_ / "Data/big.pak"), big_);
        EXPECT_EQ(json::parse(tk::read_file(old_dir_ / "orvex_manifest.json"))["Version"], "1.9.3");
        EXPECT_FALSE(fs::exists(install_ / "1.10.0"));
        EXPECT_TRUE(eventually([&] {
            // Only the old version's folder may remain in the install root.
            return std::distance(fs::directory_iterator(install_), fs::directory_iterator()) == 1;
        })) << "the staged copy is removed";
    }

    std::string content_;
    // release_ is set only by the cancel test, which passes it to the preloaded library as
    // ORVEX_HOLD_UNTIL.
    fs::path old_dir_, release_;
    std::uintmax_t big_ = 0;
};

TEST_F(LargePatchTest, CancelAnswersWithinTheInterfacesWaitAndKeepsTheOldVersion) {
    release_ = root_.path / "release";
    // A preloaded library is configured through the environment with a call name, a path fragment
    // and a file that releases the hold.
    auto helper =
        start_helper({"env", "LD_PRELOAD=" ORVEX_CRASH_AT_LIB, "ORVEX_HOLD_CALL=unlink",
                      "ORVEX_HOLD_PATH=.deleting-", "ORVEX_HOLD_UNTIL=" + release_.string()});
    auto client = connect();
    start_large_patch(*client);
    // As the interface does: 2,000 ms for the reply, then the next request. A late reply would
    // be read as the answer to that next request, and every later one a step late.
    std::string cancelled = client->raw_within("[CANCEL]", std::chrono::milliseconds(2000));
    // The copy goes after the reply, renamed aside: its removal is held until the reply is in,
    // so a reply that waited for it would not have come at all.
    bool aside = false;
    // Looks for any entry in the install root whose name contains ".deleting-".
    for (const auto& e : fs::directory_iterator(install_))
        aside = aside || e.path().filename().string().find(".deleting-") != std::string::npos;
    EXPECT_TRUE(aside) << "the staged copy was not renamed aside";
    // Creating the release file lets the held removal go on, only after the cancel's reply has
    // been read or timed out.
    std::ofstream(release_).close();
    std::string next = client->raw("[UPDATE]");
    // On failure it prints the reply that came in next, showing that the cancel's reply arrived
    // one request late.
    ASSERT_NE(cancelled, "<no reply>") << "then came: " << next;
    EXPECT_EQ(json::parse(cancelled)["Msg"], "Abgebrochen");
    auto after = json::parse(next, nullptr, false);
    EXPECT_EQ(after["HelperProcessStatus"]["ActiveProcessStatus"], 7) << next;
    expect_old_version_intact();
}

TEST_F(LargePatchTest, ThePatchsFoldersCannotBeDeletedWhileItRuns) {
    auto helper = start_helper();
    auto client = connect();
    start_large_patch(*client);
    // Deleting the old version, the target and the staging folder is refused with the same message
    // while the patch runs.
    for (const fs::path& dir : {old_dir_, install_ / "1.10.0", install_ / ".1.10.0.patching"}) {
        auto refused = client->request(delete_text(dir));
        EXPECT_EQ(refused["Msg"], "Der Ordner wird gerade gepatcht") << dir;
    }
    // The refused deletes did not end the patch.
    EXPECT_EQ(client->update()["HelperProcessStatus"]["ProcessCompleted"], false);
    EXPECT_EQ(client->request("[CANCEL]")["Msg"], "Abgebrochen");
    expect_old_version_intact();
}

TEST_F(LargePatchTest, AClientLeavingMidPatchLetsTheNextHelperServe) {
    auto helper = start_helper();
    auto client = connect();
    // Larger than can be copied in the 5 s the next helper waits for the pipe's lock.
    start_large_patch(*client, 12);
    // Leaving mid-patch, while the staged copy is still inside the large file.
    client->close();
    // The leaving helper stops at once and removes its copy once the lock is free.
    auto next = start_helper();
    client = connect();
    // The next helper answers a request.
    EXPECT_EQ(client->update()["StatusCode"], 0);
    // The leaving helper ended with exit code 0, while the next one is still running.
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_TRUE(next.running());
    expect_old_version_intact();
}

TEST_F(HelperTest, ALeavingHelperLetsTheNextOneServeWhileItsDeletesRun) {
    // An installation of many small files takes seconds to remove.
    const fs::path dir = install_ / "9.9.9";
    fs::create_directories(dir / "Data");
    // Python makes 30,000 empty files, passing the folder as argv[1].
    tk::run_command(
        "python3 -c 'import os, sys\nfor i in range(30000): open(os.path.join(sys.argv[1], "
        "str(i)), \"w\").close()' '" +
        (dir / "Data").string() + "'");
    // Without a manifest the folder would be like fremd in DeleteRemovesInstallationsOnly, whose
    // delete is refused with 2.
    std::ofstream(dir / "orvex_manifest.json") << json{{"Version", "9.9.9"}}.dump();
    auto helper = start_helper();
    auto client = connect();
    // The reply comes before the removal is done, so the helper still has deletes running when its
    // client leaves.
    EXPECT_EQ(client->request(delete_text(dir))["Msg"], "Gelöscht");
    client->close();
    auto next = start_helper();
    client = connect();
    EXPECT_EQ(client->update()["StatusCode"], 0);
    // The old helper must still be alive and not a zombie (state "Z" after the ')'), so the next
    // helper served while the old one's deletes were still going.
    EXPECT_TRUE(helper.running() && ::kill(helper.pid(), 0) == 0 &&
                tk::read_file("/proc/" + std::to_string(helper.pid()) + "/stat").find(") Z") ==
                    std::string::npos)
        << "the next helper served only once the deletes had ended";
    // The old helper then finishes its deletes, exits with 0, and leaves the install root empty.
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::is_empty(install_));
}

namespace {
// -1 stands for a file that is missing or cannot be read, so a size > 0 test also waits for the
// file to appear.
std::int64_t size_of(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}
}  // namespace

// The helper killed (SIGKILL) at each point of a download and a patch, then a fresh helper and
// the interface's next action. After each row nothing of the user's is lost, the folder can be
// downloaded into or deleted again, and nothing the helper left looks like an installation.
class KillPointTest : public HelperTest {
  protected:
    void kill_now(tk::Child& helper) {
        ::kill(helper.pid(), SIGKILL);
        // A killed helper is expected to report 128 plus SIGKILL.
        EXPECT_EQ(helper.wait(), 128 + SIGKILL);
    }
    // A download server whose 1.9.3 archive also unpacks a large file last (zeros: a small
    // download, a long unpack), so a kill and a cancel can land inside the unpack.
    tk::Testbed& slow_unpack_testbed() {
        // Built once per test and kept in slow_, so every row and slow_download_text share one
        // server.
        if (slow_) return *slow_;
        // data holds the server's data; work is where the large file is made before it is zipped
        // into the archive.
        const fs::path data = slow_data_.path / "data", work = slow_data_.path / "work";
        const fs::path archive = data / "files/orvex/1.9.3/orvex-1.9.3.zip";
        // 300 << 20 is 314572800 bytes (300 MiB) of zeros.
        const std::int64_t big = 300 << 20;
        // Symlinks the whole data set, swaps the archive and index links for real files, then
        // appends Data/zz-big.bin to the copied archive, so it comes last.
        tk::run_command(
            "cp -rs '" + tk::data_dir().string() + "/.' '" + data.string() + "/' && rm '" +
            archive.string() + "' '" + (data / "files_index.json").string() + "' && cp '" +
            archive_of("1.9.3").string() + "' '" + archive.string() + "' && mkdir -p '" +
            (work / "Data").string() + "' && truncate -s " + std::to_string(big) + " '" +
            (work / "Data/zz-big.bin").string() + "' && cd '" + work.string() + "' && zip -q -1 '" +
            archive.string() + "' Data/zz-big.bin");
        // The index is rebuilt from the original index, with the archive's new checksum, size and
        // uncompressed size.
        json index = json::parse(tk::read_file(tk::data_dir() / "files_index.json"));
        json& entry = index["/files/orvex/1.9.3/orvex-1.9.3.zip"];
        std::string sum = tk::run_command("sha256sum '" + archive.string() + "'");
        // sha256sum prints the 64 hex digits first, then the file name.
        entry["sha256"] = sum.substr(0, 64);
        entry["size"] = size_of(archive);
        // The uncompressed size grows by exactly the added file's 314572800 bytes.
        entry["uncompressed"] = entry["uncompressed"].get<std::int64_t>() + big;
        std::ofstream(data / "files_index.json") << index.dump();
        slow_.emplace(std::vector<std::string>{"--data", data.string()});
        return *slow_;
    }
    std::string slow_download_text() {
        std::string text = download_text("1.9.3");
        std::string own = testbed_.download_url(), slow = slow_unpack_testbed().download_url();
        // Only the server part of the WebUrl changes; token, version and folder stay as
        // download_text made them.
        return text.replace(text.find(own), own.size(), slow);
    }
    std::string patch_text(const fs::path& dir) {
        // Hides the base's two-argument form; each patch here goes from 1.9.3 to 1.10.0.
        return HelperTest::patch_text(patch_path("1.9.3", "1.10.0"), dir);
    }
    // Names in the install root that start with a dot, i.e. staged, aside or download leftovers. A
    // missing root gives an empty list.
    std::vector<std::string> dot_entries() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(install_, ec))
            if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename());
        return names;
    }

    tk::TempDir slow_data_{"orvex-slow-unpack-"};
    std::optional<tk::Testbed> slow_;
};

TEST_F(KillPointTest, AFreshHelperTakesUpWhateverAKilledOneLeft) {
    const fs::path dir = install_ / "1.9.3";
    // What a helper killed while it wrote its first info file leaves: that file half-written.
    auto killed_while_writing_the_info = [&] {
        // Throttled so that the kill lands right after the request, before much more than the info
        // file is written.
        tk::download_switches(testbed_.download_url(), {{"throttle", 60000}});
        auto helper = start_helper();
        auto client = connect();
        ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0);
        kill_now(helper);
        // The folder is then made to hold only a half-written temporary info file, as after a kill
        // during that write.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Deliberately cut-off JSON.
        std::ofstream(dir / "download_info.json.tmp") << "{\"Progress\": 0, \"Ki";
        tk::download_switches(testbed_.download_url(), {{"throttle", 0}});
    };
    // Downloading into the same folder again must end in a full installation.
    auto download_again = [&](Client& client) {
        ASSERT_EQ(client.request(download_text("1.9.3"))["StatusCode"], 0);
        EXPECT_EQ(client.until_completed()["HelperProcessStatus"]["ActiveProcessStatus"], 1);
        expect_installed(dir, "1.9.3");
    };
    // The user's 1.9.3 with a large file, caught while the patch copies it.
    std::string content;
    auto killed_in_the_patch_copy = [&] {
        auto helper = start_helper();
        auto client = connect();
        install(*client, "1.9.3");
        content = tk::read_file(dir / "Data/content.pak");
        // Makes the copy long enough for the kill to land inside it.
        tk::run_command("truncate -s 3G '" + (dir / "Data/big.pak").string() + "'");
        ASSERT_EQ(client->request(patch_text(dir))["StatusCode"], 0);
        ASSERT_TRUE(
            eventually([&] { return size_of(install_ / ".1.10.0.patching/Data/big.pak") > 0; }));
        kill_now(helper);
    };
    // Killed in the patch finish after the old version went aside, before it was removed.
    auto killed_in_the_patch_finish = [&] {
        auto helper = start_helper();
        auto client = connect();
        install(*client, "1.9.3");
        content = tk::read_file(dir / "Data/content.pak");
        // The pid is taken before the kill, so the aside folder can be named as the helper names
        // it: ".1.9.3.deleting-<pid>-0".
        const pid_t gone = helper.pid();
        kill_now(helper);
        // As the helper renames aside: its mark first.
        std::ofstream(dir / ".orvex-helper-leftover").close();
        fs::rename(dir, install_ / (".1.9.3.deleting-" + std::to_string(gone) + "-0"));
    };
    // After a kill in the patch copy the user's 1.9.3 is untouched; after one in the finish it
    // had gone aside (and is swept).
    auto download_another_beside = [&](bool keeps_old) {
        // keeps_old is captured by value, because the outer lambda's parameter is gone once it
        // returns; dir, content and this are taken by reference.
        return [&, keeps_old](Client& client) {
            ASSERT_EQ(client.request(download_text("1.9.4"))["StatusCode"], 0);
            EXPECT_EQ(client.until_completed()["HelperProcessStatus"]["ActiveProcessStatus"], 1);
            expect_installed(install_ / "1.9.4", "1.9.4");
            // After a kill in the patch finish, 1.9.3 must not come back; after one in the copy it
            // must still be there with the user's content.
            ASSERT_EQ(fs::exists(dir), keeps_old);
            if (!keeps_old) return;
            EXPECT_EQ(tk::read_file(dir / "Data/content.pak"), content) << "the user's 1.9.3";
            EXPECT_EQ(json::parse(tk::read_file(dir / "orvex_manifest.json"))["Version"], "1.9.3");
        };
    };
    struct Row {
        const char* point;
        // Sets up the kill point with a helper of its own; the fresh helper for next is started by
        // the loop.
        std::function<void()> kill_at;
        std::function<void(Client&)> next;
    } rows[] = {
        {"right after [DOWNLOAD], then download again", killed_while_writing_the_info,
         download_again},
        {"right after [DOWNLOAD], then delete", killed_while_writing_the_info,
         [&](Client& client) {
             EXPECT_EQ(client.request(delete_text(dir))["Msg"], "Gelöscht");
             EXPECT_TRUE(eventually([&] { return !fs::exists(dir); }));
         }},
        {"mid-body, then continue",
         [&] {
             // Throttled so the kill lands mid-body.
             tk::download_switches(testbed_.download_url(), {{"throttle", 60000}});
             auto helper = start_helper();
             auto client = connect();
             ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0);
             client->until_bytes_written();
             kill_now(helper);
             tk::download_switches(testbed_.download_url(), {{"throttle", 0}});
         },
         [&](Client& client) {
             ASSERT_EQ(client.request(continue_text("1.9.3"))["StatusCode"], 0);
             EXPECT_EQ(client.until_completed()["HelperProcessStatus"]["ActiveProcessStatus"], 1);
             expect_installed(dir, "1.9.3");
         }},
        {"while unpacking, then continue, cancel in the second unpack and download again",
         [&] {
             // The helper is pointed at the slow-unpack server, so the kill can land inside the
             // 300 MiB file.
             auto helper = start_helper({}, slow_unpack_testbed().download_url());
             auto client = connect();
             ASSERT_EQ(client->request(slow_download_text())["StatusCode"], 0);
             // Waits until the unpack has reached the big file, the last one in the archive.
             ASSERT_TRUE(eventually([&] { return size_of(dir / "Data/zz-big.bin") > 0; }));
             kill_now(helper);
             // Orvex.exe, unpacked before the big file, must already be there.
             ASSERT_TRUE(fs::exists(dir / "Orvex.exe"));
         },
         [&](Client& client) {
             ASSERT_EQ(client.request(continue_text("1.9.3"))["StatusCode"], 0);
             json status;
             ASSERT_TRUE(eventually([&] {
                 status = client.update();
                 // Waits until the continued run reports the unpack stage by its message.
                 return status["HelperProcessStatus"]["Msg"] == "Entpacke";
             })) << status.dump();
             EXPECT_EQ(client.request("[CANCEL]")["Msg"], "Abgebrochen");
             // Every file in the folder came from the helper, so the cancel removes the whole
             // folder.
             EXPECT_TRUE(eventually([&] { return !fs::exists(dir); }))
                 << "Data/ and Orvex.exe are the helper's own";
             ASSERT_EQ(client.request(slow_download_text())["StatusCode"], 0);
             EXPECT_EQ(client.until_completed()["HelperProcessStatus"]["ActiveProcessStatus"], 1);
             // The slow archive's manifest names 1.9.3 like the original's; expect_installed is
             // not used, because the archive has changed.
             EXPECT_EQ(json::parse(tk::read_file(dir / "orvex_manifest.json"))["Version"], "1.9.3");
         }},
        {"in the patch copy, then download beside", killed_in_the_patch_copy,
         download_another_beside(true)},
        {"in the patch finish, then download beside", killed_in_the_patch_finish,
         download_another_beside(false)},
    };
    // A row that cannot set up its kill point is skipped; the rows after it still run.
    auto fatal_failures = [] {
        // Counts the fatal failures recorded so far in the running test, including those from
        // ASSERTs inside the lambdas.
        const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
        int n = 0;
        for (int i = 0; i < result->total_part_count(); ++i)
            n += result->GetTestPartResult(i).fatally_failed();
        return n;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.point);
        // Each row starts from an empty install root.
        fs::remove_all(install_);
        const int before = fatal_failures();
        row.kill_at();
        // An ASSERT inside kill_at returns only from the lambda, so a rise in the count is how a
        // failed setup is seen; the row is then skipped.
        if (fatal_failures() > before) continue;
        auto helper = start_helper(
            {}, std::string(row.point).starts_with("while unpacking") ? slow_->download_url() : "");
        auto client = connect();
        row.next(*client);
        // After each row no dot-named leftover may remain; the first one found is printed.
        EXPECT_TRUE(eventually([&] { return dot_entries().empty(); }))
            << "left: " << (dot_entries().empty() ? "" : dot_entries()[0]);
        client->close();
        // The fresh helper ends with 0 once its client has left.
        EXPECT_EQ(helper.wait(), 0);
    }
}
