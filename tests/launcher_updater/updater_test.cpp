// The launcher updater against a loopback HTTP server (cpp-httplib on 127.0.0.1, on a port the
// system chose) serving a stand-in updater, signed, unsigned, tampered or signed with a foreign
// key; the appended signature against the openssl command.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "launcher_updater/launcher_updater.hpp"
#include "launcher_updater/signature.hpp"
#include "logging/logging.hpp"
#include "settings/build_settings.hpp"
#include "support/files.hpp"
#include "utils/runtime.hpp"

namespace {
namespace fs = std::filesystem;
namespace lu = orvex::launcher_updater;

// The server's address, and a port of ours on which nothing listens: both chosen by the system.
std::string base;
// Filled in by main from the port of a loopback socket that is bound and kept open for the whole
// run but never listens, so a download aimed at it is refused at once; it stays 0 until main sets
// it.
int closed_port = 0;

// Root of the run's temporary tree; main points TMPDIR and XDG_CONFIG_HOME below it, so the
// updater's work folder and the log file both land here, and each test puts its own files beneath
// it.
fs::path g_root;
std::string g_signed, g_unsigned, g_tampered, g_foreign;
// Body of the 404 handler; the refused cases expect these exact bytes in the updater file, which
// shows that an error page's body is stored as it comes.
const std::string error_page = "<html><body>404 Not Found</body></html>";
// More than the download probe may hold under its capped address space.
constexpr std::size_t huge_body = std::size_t(1) << 30;

using orvex::test_support::read_file;
using orvex::test_support::write_file;
// std::system gives back a raw wait status, so callers only compare it with 0; the shell discards
// both output streams.
int sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Reads the whole log each time; tests remember its size before a download and take the text after
// it, so only that run's lines are checked.
std::string log_text() {
    return read_file(*orvex::logging::log_file());
}
// A log line of the updater's target without its end, and whole.
std::string head(const char* level, const std::string& message) {
    // Used where the logged message continues with text that differs by run or library, such as an
    // error message, so no line end is appended.
    return std::string("[app::launcher_updater::launcher_updater][") + level + "] " + message;
}
// A whole log line; the newline keeps a shorter expected message from matching the start of a
// longer logged one.
std::string line(const char* level, const std::string& message) {
    return head(level, message) + "\n";
}
// Each expected text occurs in `text`, in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& expected) {
    // Each search starts after the end of the previous match, so two expected texts may not
    // overlap. An ASSERT inside this helper returns only from the helper, and the calling test
    // goes on.
    std::size_t at = 0;
    for (const auto& e : expected) {
        std::size_t found = text.find(e, at);
        ASSERT_NE(found, std::string::npos) << "missing (in this order): " << e << "\nin:\n"
                                            << text;
        at = found + e.size();
    }
}

// Starts the download on the shared runtime; the future becomes ready when the coroutine ends and
// rethrows from get() anything it threw.
std::future<void> run_download(const std::string& url, const std::string& download_path,
                               const std::string& version) {
    return boost::asio::co_spawn(orvex::utils::runtime(),
                                 lu::download_launcher_updater(url, download_path, version),
                                 boost::asio::use_future);
}

// Dereferences work_dir() without a check, so it relies on TMPDIR having been set up in main.
fs::path updater_file() {
    return *lu::work_dir() / "orvex-launcher-updater.exe";
}

// Checks both directions: our signed file verifies with openssl, and a file signed by openssl
// verifies with our code.
TEST(UpdaterSignature, AgreesWithTheOpensslCommand) {
    fs::path dir = g_root / "openssl";
    fs::create_directories(dir);
    write_file(dir / "pub.pem", orvex::settings::text("updater_public_key"));
    // Our signature verifies with openssl: the signed bytes are everything before the last 64.
    std::size_t n = g_signed.size();
    // The marker stays inside the signed part: only the signature is cut off, as the second half
    // of this test confirms by signing payload plus marker.
    write_file(dir / "signed-part", g_signed.substr(0, n - lu::signature_size));
    write_file(dir / "sig", g_signed.substr(n - lu::signature_size));
    EXPECT_EQ(
        sh("openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() + " -rawin -in " +
           (dir / "signed-part").string() + " -sigfile " + (dir / "sig").string()),
        0);
    // And an openssl signature over payload + marker passes our verifier.
    std::string made = "any payload\n" + std::string(lu::signature_marker);
    write_file(dir / "made", made);
    // Signs with the test's private key, which must belong to the public key in the build
    // settings; -rawin signs the bytes themselves and not a digest of them.
    ASSERT_EQ(sh("openssl pkeyutl -sign -inkey " + std::string(ORVEX_UPDATER_TEST_KEY) +
                 " -rawin -in " + (dir / "made").string() + " -out " + (dir / "made.sig").string()),
              0);
    // The result converts to true on success and otherwise carries its reason in error().
    auto verified = lu::verify_signature(made + read_file(dir / "made.sig"),
                                         orvex::settings::text("updater_public_key"));
    EXPECT_TRUE(verified) << verified.error();
}

TEST(UpdaterSignature, RejectsEveryAlteredOrForeignFile) {
    const std::string key = orvex::settings::text("updater_public_key");
    // Takes the string by value and changes the lowest bit of one byte, so every case starts from
    // an untouched copy.
    auto flipped = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    std::size_t n = g_signed.size();
    struct Case {
        const char* what;
        std::string bytes;
        std::string key;
        const char* reason;
    };
    // Reasons are checked as prefixes, so the verifier may add detail after them. As the table
    // shows, moving the trailer by one byte (a cut or an appended byte) or changing the marker
    // reads as no signature at all, while a changed byte in the payload or the signature reads as
    // a mismatch.
    std::vector<Case> cases{
        {"unsigned", g_unsigned, key, "the file carries no signature"},
        {"empty", "", key, "the file carries no signature"},
        {"only a trailer's length", std::string(lu::signature_trailer_size, 'A'), key,
         "the file carries no signature"},
        {"last byte cut", g_signed.substr(0, n - 1), key, "the file carries no signature"},
        {"payload byte changed", flipped(g_signed, n / 3), key,
         "the signature does not match the trusted updater key"},
        {"marker byte changed", flipped(g_signed, n - lu::signature_trailer_size + 3), key,
         "the file carries no signature"},
        {"signature byte changed", flipped(g_signed, n - 5), key,
         "the signature does not match the trusted updater key"},
        {"bytes appended", g_signed + "x", key, "the file carries no signature"},
        {"signed with a foreign key", g_foreign, key,
         "the signature does not match the trusted updater key"},
        {"no trusted key set", g_signed, "", "no trusted updater key is configured"},
        {"trusted key is no key", g_signed,
         "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
         "the trusted updater key cannot be used"},
    };
    // This positive control comes first, so a failing case below cannot be blamed on a broken
    // g_signed.
    auto verified = lu::verify_signature(g_signed, key);
    EXPECT_TRUE(verified) << verified.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto why = lu::verify_signature(c.bytes, c.key);
        // ASSERT ends the whole test at the first altered file that is accepted, before error() is
        // called on a success.
        ASSERT_FALSE(why);
        EXPECT_EQ(why.error().rfind(c.reason, 0), 0u) << why.error();
    }
}

TEST(LauncherUpdater, SignedUpdaterRunsWithTheFourArgumentsAndIsAwaited) {
    fs::path started = g_root / "started.fifo", release = g_root / "release.fifo";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    ::setenv("ORVEX_TEST_UPDATER_STARTED", started.c_str(), 1);
    ::setenv("ORVEX_TEST_UPDATER_RELEASE", release.c_str(), 1);
    // The server answers this path with a redirect to the signed updater, so the download has to
    // follow redirects.
    const std::string url = base + "/launcher/releases/latest";  // redirects to the updater
    const std::string download_path = base + "/launcher/releases/Orvex Launcher 0.3.0.zip";
    // Quotes and a backslash check that the argument reaches the updater unchanged, while the log
    // shows it escaped.
    const std::string version = "0.3.0 \"rc\" \\1";

    // The future must still be pending while the updater waits for its release; this is checked
    // below.
    std::future<void> answer = run_download(url, download_path, version);
    // The updater's arguments arrive once it runs; it then waits for the release.
    std::string record = read_file(started);
    std::vector<std::string> args;
    // The record holds NUL-ended fields, with the updater's pid last. For example "a\0b\0123\0"
    // splits into {"a", "b", "123"}; the trailing NUL ends the loop.
    for (std::size_t at = 0; at < record.size();) {
        std::size_t end = record.find('\0', at);
        args.push_back(record.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_FALSE(args.empty());
    pid_t updater_pid = std::stoi(args.back());
    args.pop_back();
    // Taken while the updater is still blocked on the release FIFO, so a ready future here would
    // mean the command answered before the updater ended.
    bool answered_while_running =
        answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    // No runtime worker is held by the download or the wait: all four meet at once.
    std::latch all_four(orvex::utils::runtime_workers);
    std::promise<void> met;
    std::atomic<int> arrived{0};
    for (int i = 0; i < orvex::utils::runtime_workers; ++i) {
        boost::asio::post(orvex::utils::runtime(), [&] {
            all_four.arrive_and_wait();
            // The atomic counter lets exactly one handler, the last to pass, set the promise;
            // setting it twice would throw.
            if (++arrived == orvex::utils::runtime_workers) met.set_value();
        });
    }
    bool workers_free =
        met.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Opening the FIFO for writing waits for the updater's reader, and closing it ends the
    // updater's read loop, so the updater exits with 7.
    write_file(release, "go");  // the updater exits
    answer.get();
    ::unsetenv("ORVEX_TEST_UPDATER_RELEASE");

    EXPECT_FALSE(answered_while_running);
    // Answered only once the updater had ended and was reaped.
    EXPECT_EQ(::kill(updater_pid, 0), -1);
    EXPECT_TRUE(workers_free);
    // The expected arguments are the test binary's folder, the download path, the version and the
    // pid of this process.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    std::string pid = std::to_string(::getpid());
    EXPECT_EQ(args,
              (std::vector<std::string>{exe.parent_path().string(), download_path, version, pid}));
    struct stat st {};
    ASSERT_EQ(::stat(updater_file().c_str(), &st), 0);
    // The stored updater is owner-only and executable: 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // On the first run there is no old work folder, so its removal is logged as an INFO failure
    // with ENOENT before the folder is created.
    expect_in_order(
        log_text(),
        {line("INFO", "download.."), line("INFO", "Path of this executable is: " + exe.string()),
         line("INFO", "detected local_path: " + exe.parent_path().string()),
         line("INFO", "download_path " + url),
         line("INFO",
              "Failed removing old updater dir! \n -> No such file or directory (os error 2)"),
         line("INFO", "Created new updater directory successfully!"),
         line("INFO", "Download launcher updater from path: " + url),
         line("INFO", "Download file: 'orvex-launcher-updater.exe'"),
         line("INFO", "Download location: '\"" + updater_file().string() + "\"'"),
         line("INFO", "Finished download"), line("INFO", "pid: " + pid),
         line("INFO", "args: [\"" + exe.parent_path().string() + "\", \"" + download_path +
                          "\", \"0.3.0 \\\"rc\\\" \\\\1\", \"" + pid + "\"]")});

    // The next download starts from a fresh work folder; deleting it twice reports the missing one.
    lu::delete_launcher_updater_dir();
    // The work folder is removed as a whole, updater file included.
    EXPECT_FALSE(fs::exists(*lu::work_dir()));
    // With the folder already gone, this second call logs the same ENOENT failure seen on the
    // first download.
    lu::delete_launcher_updater_dir();
    expect_in_order(log_text(), {line("INFO", "Removed old updater directory successfully!"),
                                 line("INFO",
                                      "Failed removing old updater dir! \n -> No such file or "
                                      "directory (os error 2)")});
}

TEST(LauncherUpdater, NothingStartsWithoutAValidSignedUpdater) {
    const std::string mismatch = "the signature does not match the trusted updater key";
    struct Case {
        const char* what;
        std::string url;
        std::vector<std::string> lines;  // expected after "download..", in order
        const std::string* stored;       // what lands in the updater file (null: no such file)
    };
    // Builds the ERROR line for an updater that was downloaded but failed its check; `why` is the
    // verifier's or the file system's reason.
    auto refused = [](const std::string& why) {
        return line("ERROR", "The launcher updater \"" + updater_file().string() +
                                 "\" is not started: it failed the signature check! \n -> " + why);
    };
    // The error page is stored and refused as unsigned, so the 404 status alone does not stop the
    // download. An address ending in "/" names the file tmp.bin, so no updater file exists and the
    // check fails with ENOENT. The unreachable and redirect-loop cases fail before any file is
    // written.
    std::vector<Case> cases{
        {"unsigned",
         base + "/unsigned/orvex-launcher-updater.exe",
         {line("INFO", "Finished download"), refused("the file carries no signature")},
         &g_unsigned},
        {"tampered",
         base + "/tampered/orvex-launcher-updater.exe",
         {line("INFO", "Finished download"), refused(mismatch)},
         &g_tampered},
        {"foreign key",
         base + "/foreign/orvex-launcher-updater.exe",
         {line("INFO", "Finished download"), refused(mismatch)},
         &g_foreign},
        {"error page",
         base + "/missing/orvex-launcher-updater.exe",
         {line("INFO", "Download file: 'orvex-launcher-updater.exe'"),
          line("INFO", "Finished download"), refused("the file carries no signature")},
         &error_page},
        {"address ending in /",
         base + "/launcher/releases/",
         {line("INFO", "Download file: 'tmp.bin'"), line("INFO", "Finished download"),
          refused("No such file or directory (os error 2)")},
         nullptr},
        {"unreachable host",
         "http://127.0.0.1:" + std::to_string(closed_port) +
             "/launcher/releases/orvex-launcher-updater.exe",
         {head("ERROR", "Failed execute_download for downloading file! \n -> "),
          "Couldn't connect to server\n", line("INFO", "Finished download")},
         nullptr},
        {"a redirect loop",
         base + "/loop/orvex-launcher-updater.exe",
         {head("ERROR", "Failed execute_download for downloading file! \n -> "),
          "Maximum (10) redirects followed\n", line("INFO", "Finished download")},
         nullptr},
        // The server plants a file in the work folder before it answers: the download reuses it.
        {"an executable file left in the way",
         base + "/planted/executable/orvex-launcher-updater.exe",
         {line("INFO", "Finished download"), refused("the file carries no signature")},
         &g_unsigned},
    };
    // Only root can hand the planted file to another uid; the body served is the signed updater,
    // so the refusal comes from the file's owner alone.
    std::vector<Case> root_cases{
        {"a file of another user in the way",
         base + "/planted/foreign-owner/orvex-launcher-updater.exe",
         {line("INFO", "Finished download"), refused("not a regular file of ours")},
         &g_signed},
    };
    // The foreign-owner case needs root for its chown and would otherwise answer 500.
    if (::geteuid() == 0) cases.insert(cases.end(), root_cases.begin(), root_cases.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path started = g_root / "started-by-a-refused-updater";
        ::setenv("ORVEX_TEST_UPDATER_STARTED", started.c_str(), 1);
        // Only the log lines written by this download are checked.
        std::size_t from = log_text().size();
        run_download(c.url, base + "/launcher.zip", "0.3.0").get();
        std::string lines = log_text().substr(from);

        EXPECT_FALSE(fs::exists(started));
        std::vector<std::string> expected{line("INFO", "download..")};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expect_in_order(lines, expected);
        EXPECT_EQ(lines.find("pid: "), std::string::npos);
        // A stored updater keeps no execute bit, not even the planted file that was 0755 before
        // the download.
        if (c.stored) {
            EXPECT_EQ(read_file(updater_file()), *c.stored);
            EXPECT_EQ(fs::status(updater_file()).permissions() &
                          (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
                      fs::perms::none);
        } else {
            EXPECT_FALSE(fs::exists(updater_file()));
        }
    }
}

// Without a private temporary folder the folder's failure is logged and the download goes on to
// fail at the file, as any other missing work folder does; nothing is written or started.
TEST(LauncherUpdater, WithoutAPrivateTemporaryFolderTheDownloadFailsAtTheFile) {
    // The work folder's parent is TMPDIR/orvex-<euid>; here it is made 0755, which the download
    // refuses as not private.
    const fs::path open_base = g_root / "open-tmp";
    const fs::path open_dir = open_base / ("orvex-" + std::to_string(::geteuid()));
    fs::create_directories(open_dir);
    fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    struct Case {
        const char* what;
        fs::path tmpdir;
        std::string why;
    };
    const std::vector<Case> cases{
        {"temporary folder missing", g_root / "no-such-tmp",
         "No such file or directory (os error 2)"},
        {"temporary folder open to others", open_base,
         "\"" + open_dir.string() + "\" is not a folder of ours that only we may enter"},
    };
    const std::string url = base + "/launcher/releases/orvex-launcher-updater.exe";
    // main set TMPDIR, so getenv is not null here; the value is restored after each case so later
    // tests use g_root/tmp again.
    const std::string saved_tmpdir = std::getenv("TMPDIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path started = g_root / "started-without-a-temporary-folder";
        ::setenv("ORVEX_TEST_UPDATER_STARTED", started.c_str(), 1);
        ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
        std::size_t from = log_text().size();
        run_download(url, base + "/launcher.zip", "0.3.0").get();
        ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
        std::string lines = log_text().substr(from);

        // The path the download logs as its location: TMPDIR/orvex-<euid>/.temp-launcher-updater.
        fs::path work =
            c.tmpdir / ("orvex-" + std::to_string(::geteuid())) / ".temp-launcher-updater";
        // Removing and creating the folder fail with the same reason, the download still goes on,
        // and it then fails at creating the file for that reason again.
        expect_in_order(lines,
                        {line("INFO", "download.."),
                         line("INFO", "Failed removing old updater dir! \n -> " + c.why),
                         line("ERROR", "Failed creating new updater dir! \n -> " + c.why),
                         line("INFO", "Download launcher updater from path: " + url),
                         line("INFO", "Download file: 'orvex-launcher-updater.exe'"),
                         line("INFO", "Download location: '\"" +
                                          (work / "orvex-launcher-updater.exe").string() + "\"'"),
                         line("ERROR", "Failed execute_download for creating file! \n -> " + c.why),
                         line("INFO", "Finished download")});
        EXPECT_EQ(lines.find("pid: "), std::string::npos);
        EXPECT_FALSE(fs::exists(started));
        EXPECT_FALSE(fs::exists(work));
    }
}

// Faults of the process itself, each in a download probe of its own with its own log and
// temporary folder: the command logs the fault's own error, ends in order and answers.
TEST(LauncherUpdater, ProcessFaultsEndTheCommandWithTheirOwnError) {
    struct Case {
        const char* what;
        std::string prefix;  // runs the probe
        std::string url;
        std::string headroom_mib;        // empty: no cap
        std::vector<std::string> lines;  // in this order
        std::vector<std::string> absent;
    };
    // The probe binary runs each case in its own process, so a capped address space or a changed
    // /proc never touches this test binary.
    const std::string probe = ORVEX_DOWNLOAD_PROBE;
    // The paths depend on case order: case n runs under g_root/probe-n, which is why the sparse
    // case names probe-4's work folder and the mount case uses probe-5's.
    std::vector<Case> cases{
        {"a body larger than the address space left",
         "",
         base + "/huge/orvex-launcher-updater.exe",
         "256",
         {line("INFO", "download.."), line("INFO", "Download file: 'orvex-launcher-updater.exe'"),
          line("ERROR",
               "Failed execute_download for creating Bytes! \n -> Cannot allocate memory "
               "(os error 12)"),
          line("INFO", "Finished download")},
         {"pid: ", "signature"}},
        // /proc/self/exe is then a plain file, which no link read can follow.
        {"no link to the running executable in /proc",
         "unshare --mount sh -c 'mount -t tmpfs none /proc && mkdir /proc/self && : > "
         "/proc/self/exe && exec \"$@\"' probe",
         base + "/launcher/releases/orvex-launcher-updater.exe",
         "",
         {line("INFO", "download.."),
          line("INFO", "failed to get current exe path: Invalid argument (os error 22)")},
         {"Path of this executable is: ", "updater dir", "Download"}},
        // Files may grow to 16 KiB, less than the updater (the log's lines fit): its write fails
        // with EFBIG, not by the signal (ignored as a shell's `trap` leaves it across exec).
        {"a file size limit below the updater's size",
         "sh -c 'trap \"\" XFSZ && exec prlimit --fsize=16384 -- \"$@\"' probe",
         base + "/launcher/releases/orvex-launcher-updater.exe",
         "",
         {line("INFO", "download.."), line("INFO", "Download file: 'orvex-launcher-updater.exe'"),
          line("INFO",
               "Failed execute_download for writing file! \n -> File too large (os error 27)"),
          line("INFO", "Finished download")},
         {"pid: ", "signature", "[ERROR]"}},
        // The server plants a sparse updater file larger than the address space left beside
        // the small download ("tmp.bin"): reading it back for its check cannot be held.
        {"an updater file larger than the address space left",
         "",
         base + "/sparse/?dir=" +
             (g_root / "probe-4" / "tmp" / ("orvex-" + std::to_string(::geteuid())) /
              ".temp-launcher-updater")
                 .string(),
         "256",
         {line("INFO", "download.."), line("INFO", "Download file: 'tmp.bin'"),
          line("INFO", "Finished download"),
          line("ERROR",
               "Failed execute_download for creating Bytes! \n -> Cannot allocate memory "
               "(os error 12)")},
         {"pid: ", "signature"}},
    };
    // As root in a mount namespace of its own: a folder of the user's mounted inside the work
    // folder stays with what it shows when the download removes the folder.
    const fs::path theirs = g_root / "theirs";
    // A folder with a file, later bind-mounted inside the work folder; its file must survive the
    // download's removal of that folder.
    fs::create_directories(theirs);
    write_file(theirs / "photo.jpg", "mine");
    // Must match the fifth case's home, given by the counter below.
    const fs::path work5 = g_root / "probe-5" / "tmp" / ("orvex-" + std::to_string(::geteuid())) /
                           ".temp-launcher-updater";
    // Needs root and working mount namespaces; otherwise the case is left out and probe-5 is never
    // used.
    if (::geteuid() == 0 && sh("unshare --mount true") == 0) {
        cases.push_back(
            {"a mount inside the work folder",
             "unshare --mount sh -c 'mkdir -p \"$1/stick\" && chmod 700 \"$1/..\" && mount --bind "
             "\"$2\" \"$1/stick\" && shift 2 && exec \"$@\"' probe '" +
                 work5.string() + "' '" + theirs.string() + "'",
             base + "/unsigned/orvex-launcher-updater.exe",
             "",
             {line("INFO", "download.."),
              line("INFO",
                   "Failed removing old updater dir! \n -> Device or resource busy (os error 16)"),
              line("ERROR", "Failed creating new updater dir! \n -> File exists (os error 17)"),
              line("INFO", "Finished download")},
             {"pid: "}});
    }
    // Numbers the probe homes from 1 in case order, matching the paths written into the cases.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path home = g_root / ("probe-" + std::to_string(++n));
        fs::create_directories(home / "tmp");
        fs::create_directories(home / "config");
        // Each probe gets its own TMPDIR and XDG_CONFIG_HOME, hence its own log and work folder.
        // An empty headroom passes only the URL, so the probe sets no cap; exec replaces the outer
        // shell with the command.
        std::string command = "exec env TMPDIR=" + (home / "tmp").string() +
                              " XDG_CONFIG_HOME=" + (home / "config").string() + " " + c.prefix +
                              " " + probe + " '" + c.url + "' " + c.headroom_mib + " >/dev/null";
        // std::system gives back a wait status, decoded here to tell an exit from a signal.
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "probe ended with status " << status
            << (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "");
        // The log's place under XDG_CONFIG_HOME, where this test expects the logger to write.
        std::string log = read_file(home / "config" / "Velmora" / "orvex-launcher.log");
        expect_in_order(log, c.lines);
        for (const std::string& text : c.absent)
            EXPECT_EQ(log.find(text), std::string::npos) << text;
    }
    // The body that could not be held left its file empty and not executable.
    fs::path file = g_root / "probe-1" / "tmp" / ("orvex-" + std::to_string(::geteuid())) /
                    ".temp-launcher-updater" / "orvex-launcher-updater.exe";
    // The 1 GiB body of probe-1 could not be held, and the file it created is left empty with no
    // execute bits.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    // Probe-2 stops at the executable path, before the work folder is made.
    EXPECT_FALSE(fs::exists(g_root / "probe-2" / "tmp" / ("orvex-" + std::to_string(::geteuid())) /
                            ".temp-launcher-updater"));
    // Holds whether or not the mount case ran, since the file is written here before it.
    EXPECT_EQ(read_file(theirs / "photo.jpg"), "mine");
}

}  // namespace

// Sets up the environment, logger, updater bodies, a loopback server and a refused port before any
// test runs.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (the build does) needs no server.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // TempDir holds the run's tree for as long as main runs.
    orvex::test_support::TempDir root("orvex-updater-test-");
    g_root = root.path;
    fs::create_directories(g_root / "tmp");
    fs::create_directories(g_root / "config");
    ::setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    orvex::logging::setup_logger();

    g_signed = read_file(ORVEX_SIGNED_UPDATER);
    g_unsigned = read_file(ORVEX_FAKE_UPDATER);
    g_tampered = g_signed;
    // Changes one byte of the payload, leaving the trailer in place.
    g_tampered[g_tampered.size() / 2] ^= 0x20;
    // A key pair nobody trusts, and the signing tool's long form.
    fs::path foreign_key = g_root / "foreign.pem", foreign = g_root / "foreign-signed";
    if (sh("openssl genpkey -algorithm ed25519 -out " + foreign_key.string()) != 0 ||
        sh(std::string(ORVEX_SIGNER) + " sign --key " + foreign_key.string() + " --in " +
           ORVEX_FAKE_UPDATER + " --out " + foreign.string()) != 0) {
        std::fprintf(stderr, "cannot make the foreign-key updater\n");
        return 1;
    }
    g_foreign = read_file(foreign);

    httplib::Server server;
    // Handlers keep references to the global strings, which stay unchanged while the server runs.
    auto serve = [&](const std::string& path, const std::string& bytes) {
        server.Get(path, [&bytes](const httplib::Request&, httplib::Response& res) {
            res.set_content(bytes, "application/octet-stream");
        });
    };
    serve("/launcher/releases/orvex-launcher-updater.exe", g_signed);
    serve("/unsigned/orvex-launcher-updater.exe", g_unsigned);
    serve("/tampered/orvex-launcher-updater.exe", g_tampered);
    serve("/foreign/orvex-launcher-updater.exe", g_foreign);
    // The download names this file tmp.bin, so the updater file is missing, as the "address ending
    // in /" case expects.
    serve("/launcher/releases/", g_signed);
    server.Get("/huge/orvex-launcher-updater.exe",
               [](const httplib::Request&, httplib::Response& res) {
                   // Streams 1 GiB in chunks of at most 1 MiB of zeros without ever holding it, so
                   // only the downloading side runs out of memory.
                   res.set_content_provider(
                       huge_body, "application/octet-stream",
                       [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                           static const std::string chunk(std::size_t(1) << 20, '\0');
                           return sink.write(chunk.data(), std::min(length, chunk.size()));
                       });
               });
    server.Get("/loop/orvex-launcher-updater.exe",
               [](const httplib::Request&, httplib::Response& res) {
                   // Redirects to itself, so only the download's redirect limit ends the loop.
                   res.set_redirect("/loop/orvex-launcher-updater.exe");
               });
    // An updater file already in the work folder when the download comes: executable, or (as
    // root) another user's.
    server.Get(R"(/planted/(executable|foreign-owner)/orvex-launcher-updater.exe)",
               [](const httplib::Request& req, httplib::Response& res) {
                   // Plants the file before answering, so it is already in the work folder when
                   // the download writes there.
                   bool foreign = req.matches[1] == "foreign-owner";
                   fs::path file = updater_file();
                   write_file(file, "left from before");
                   fs::permissions(file, fs::perms(0755));
                   // A chown to another uid succeeds only as root; otherwise the request answers
                   // 500.
                   if (foreign && ::chown(file.c_str(), 64123, 64123) != 0) res.status = 500;
                   res.set_content(foreign ? g_signed : g_unsigned, "application/octet-stream");
               });
    server.Get("/sparse/", [](const httplib::Request& req, httplib::Response& res) {
        // The dir parameter names the probe's work folder; a 2 GiB sparse updater file is made
        // there, while the body "small" is saved as tmp.bin.
        fs::path file = fs::path(req.get_param_value("dir")) / "orvex-launcher-updater.exe";
        write_file(file, "");
        fs::resize_file(file, std::uintmax_t(2) << 30);
        res.set_content("small", "application/octet-stream");
    });
    server.Get("/launcher/releases/latest", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/launcher/releases/orvex-launcher-updater.exe");
    });
    server.Get("/missing/orvex-launcher-updater.exe",
               [](const httplib::Request&, httplib::Response& res) {
                   res.status = 404;
                   res.set_content(error_page, "text/html");
               });
    // A result of 0 or less means no port was bound; it is checked below.
    const int port = server.bind_to_any_port("127.0.0.1");
    // Bound and never listening: a connection to it is refused.
    const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in closed_at{};
    closed_at.sin_family = AF_INET;
    closed_at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t closed_len = sizeof closed_at;
    if (port <= 0 || closed < 0 ||
        ::bind(closed, reinterpret_cast<sockaddr*>(&closed_at), sizeof closed_at) != 0 ||
        ::getsockname(closed, reinterpret_cast<sockaddr*>(&closed_at), &closed_len) != 0) {
        std::fprintf(stderr, "no loopback port for the test server\n");
        return 1;
    }
    base = "http://127.0.0.1:" + std::to_string(port);
    closed_port = ntohs(closed_at.sin_port);
    // Listens on the port already bound; the loop below waits until it runs, since a stop() sent
    // earlier would be lost.
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();  // stop() before this would be lost

    // The result is returned only after the server has stopped and its thread has been joined.
    int rc = RUN_ALL_TESTS();
    server.stop();
    listener.join();
    return rc;
}
