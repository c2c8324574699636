// The helper's transfer against real slow, odd and plain web servers on loopback: the speed it
// judges a download by, the ranges it accepts, the files that change under it, the disk that
// fills, and the archives it unpacks without the testbed's own size header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper_fixture.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
namespace tk = orvex::testkit;
using nlohmann::json;
using namespace orvex::helper_test;

namespace {
// A download server's data folder of small archives (tests/helper/small_data.py).
class SmallDataTest : public HelperTest {
  protected:
    static void SetUpTestSuite() { data_ = write_data_folder(ORVEX_SMALL_DATA_SCRIPT); }
    static void TearDownTestSuite() {
        delete data_;
        data_ = nullptr;
    }
    static fs::path small(const std::string& name) { return data_->path / "files/small" / name; }

    std::string request(const std::string& url, const fs::path& dir, int threads = 4,
                        const std::string& version = "1.0") const {
        return "[DOWNLOAD]_" + json{{"WebUrl", url},
                                    {"Token", token_},
                                    {"ThreadAmount", threads},
                                    {"Version", version},
                                    {"LocalInstallDir", dir.string()}}
                                   .dump();
    }
    // The folder holds exactly what `archive` unpacks (its manifest aside).
    static void expect_unpacked(const fs::path& archive, const fs::path& dir) {
        tk::TempDir ref("orvex-ref-");
        tk::run_command("unzip -q '" + archive.string() + "' -d '" + ref.path.string() + "'");
        EXPECT_EQ(tk::run_command("diff -r -x orvex_manifest.json '" + ref.path.string() + "' '" +
                                  dir.string() + "' 2>&1"),
                  "")
            << dir;
        EXPECT_FALSE(fs::exists(dir / "download_info.json"));
    }
    // One odd server (tests/helper/odd_server.py) serving `file`.
    static tk::Child odd_server(const fs::path& file, const std::string& mode) {
        return tk::Child({"python3", "-u", ORVEX_ODD_SERVER_SCRIPT, file.string(), mode});
    }
    // The request lines an odd server printed until it was ended.
    static std::vector<std::string> requests_seen(tk::Child& server) {
        server.terminate();
        std::vector<std::string> lines;
        while (auto line = server.read_line()) lines.push_back(*line);
        return lines;
    }

    static tk::TempDir* data_;
};
tk::TempDir* SmallDataTest::data_ = nullptr;

std::string msg_of(const json& end) {
    return end.value("Msg", "");
}
}  // namespace

TEST_F(SmallDataTest, AnHonestSlowLineCompletesWithAnyNumberOfConnections) {
    // 2,000 B/s for the whole server, shared by every connection, all of it flowing; the speed
    // is judged over a window of 8 s, so a file of 74 KB is judged a few times on the way.
    struct Run {
        int threads;
        std::unique_ptr<tk::Testbed> testbed;
        fs::path run_dir, dir;
        tk::Child helper;
        std::unique_ptr<Client> client;
    };
    std::vector<Run> runs;
    for (int threads : {1, 4, 16}) {
        Run r;
        r.threads = threads;
        r.testbed =
            std::make_unique<tk::Testbed>(std::vector<std::string>{"--data", data_->path.string()});
        tk::download_switches(r.testbed->download_url(), {{"server_throttle", 2000}});
        r.run_dir = root_.path / ("run-" + std::to_string(threads));
        fs::create_directories(r.run_dir);
        fs::permissions(r.run_dir, fs::perms::owner_all);
        r.dir = install_ / std::to_string(threads) / "1.0";
        fs::create_directories(r.dir.parent_path());
        r.helper = tk::Child({"env", "ORVEX_HELPER_SLOW_WINDOW=8", ORVEX_HELPER_BIN,
                              "--download-server", r.testbed->download_url()},
                             {{"XDG_RUNTIME_DIR", r.run_dir.string()},
                              {"XDG_CONFIG_HOME", (root_.path / "config").string()}});
        int fd = -1;
        ASSERT_TRUE(eventually([&] { return (fd = connect_to(r.run_dir / "orvex-pipe")) >= 0; }));
        r.client = std::make_unique<Client>(fd);
        runs.push_back(std::move(r));
    }
    for (auto& r : runs) {
        const std::string url = r.testbed->download_url() + "/files/small/small-a.zip";
        ASSERT_EQ(r.client->request(request(url, r.dir, r.threads))["StatusCode"], 0);
    }
    for (auto& r : runs) {
        SCOPED_TRACE(std::to_string(r.threads) + " connections");
        auto end = r.client->until_completed();
        EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 1) << end.dump();
        expect_unpacked(small("small-a.zip"), r.dir);
        auto counters = tk::download_switches(r.testbed->download_url(), json::object());
        EXPECT_EQ(counters["range_requests"], r.threads) << "one connection per thread";
    }
}

TEST_F(SmallDataTest, AServerThatSendsNothingEndsTheDownloadAsFailed) {
    // Answers the headers of every range, then holds the connection without a byte.
    auto server = odd_server(small("small-a.zip"), "silent");
    const std::string base = served_at(server);
    ASSERT_FALSE(base.empty());
    auto helper = start_helper({"env", "ORVEX_HELPER_SLOW_WINDOW=3"}, base);
    auto client = connect();
    const fs::path dir = install_ / "1.0";
    ASSERT_EQ(client->request(request(base + "/files/small/small-a.zip", dir))["StatusCode"], 0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
    EXPECT_EQ(msg_of(end), "Download-Server sendet zu langsam");
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(SmallDataTest, ARangeOtherThanTheOneAskedForEndsTheDownloadWithAClearFailure) {
    // Ranged requests answered 206 with the bytes from the file's start, as their Content-Range
    // says, or with the asked bytes but no Content-Range to tell which they are.
    for (const char* mode : {"wrong-range", "no-range"}) {
        SCOPED_TRACE(mode);
        auto server = odd_server(archive_of("1.9.3"), mode);
        const std::string base = served_at(server);
        ASSERT_FALSE(base.empty());
        auto helper = start_helper({}, base);
        auto client = connect();
        const fs::path dir = install_ / "1.9.3";
        ASSERT_EQ(client->request(request(base + "/files/orvex/1.9.3/orvex-1.9.3.zip", dir, 4,
                                          "1.9.3"))["StatusCode"],
                  0);
        auto end = client->until_completed();
        EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
        EXPECT_EQ(msg_of(end), "Download-Server sendet einen anderen Bereich als angefragt");
        EXPECT_FALSE(fs::exists(dir));
    }
}

TEST_F(SmallDataTest, AFileThatChangesOnEveryRequestEndsAfterAFewFreshStarts) {
    // Every answer carries a new ETag, so every ranged request gets the whole (new) file.
    auto server = odd_server(small("small-a.zip"), "changing");
    const std::string base = served_at(server);
    ASSERT_FALSE(base.empty());
    auto helper = start_helper({}, base);
    auto client = connect();
    const fs::path dir = install_ / "1.0";
    ASSERT_EQ(client->request(request(base + "/files/small/small-a.zip", dir))["StatusCode"], 0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
    EXPECT_EQ(msg_of(end), "Datei auf dem Download-Server ändert sich");
    EXPECT_FALSE(fs::exists(dir));
    int probes = 0;
    for (const auto& line : requests_seen(server)) probes += line.starts_with("HEAD ");
    EXPECT_LE(probes, 3) << "the download starts afresh a few times at most";
}

TEST_F(SmallDataTest, ADownloadIsNeverResumedFromAServerWithoutAValidator) {
    // A paused download of build a, its first half on disk, continued from a server that offers
    // ranges but neither ETag nor Last-Modified and now serves build b (the same size): nothing
    // proves the first half is of b, so the whole file is fetched again.
    const fs::path a = small("small-a.zip"), b = small("small-b.zip");
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(a)), half = size / 2;
    ASSERT_EQ(size, static_cast<std::int64_t>(fs::file_size(b)));
    auto server = odd_server(b, "no-validator");
    const std::string base = served_at(server);
    ASSERT_FALSE(base.empty());
    const fs::path dir = install_ / "1.0";
    fs::create_directories(dir / ".orvex-download");
    {
        std::ofstream part(dir / ".orvex-download/package.zip.part", std::ios::binary);
        part << tk::read_file(a).substr(0, static_cast<std::size_t>(half));
    }
    fs::resize_file(dir / ".orvex-download/package.zip.part", static_cast<std::uintmax_t>(size));
    std::ofstream(dir / "download_info.json")
        << json{{"Progress", 0.5},
                {"Kind", "Download"},
                {"WebUrl", base + "/files/small/small.zip"},
                {"Version", "1.0"},
                {"TotalBytes", size},
                {"BytesWritten", half},
                {"ETag", ""},
                {"Sha256", ""},
                {"UncompressedSize", 1 << 20},
                {"PartFile", ".orvex-download/package.zip.part"},
                {"Ranges", json::array({json::array({0, half, half - 1}),
                                        json::array({half, half, size - 1})})}}
               .dump();
    auto helper = start_helper({}, base);
    auto client = connect();
    ASSERT_EQ(client->request("[CONTINUE]_" + json{{"Token", token_},
                                                   {"LocalInstallDir", dir.string()},
                                                   {"ThreadAmount", 1}}
                                                  .dump())["StatusCode"],
              0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 1) << end.dump();
    expect_unpacked(b, dir);
    for (const auto& line : requests_seen(server))
        EXPECT_EQ(line.find("bytes=" + std::to_string(half) + "-"), std::string::npos)
            << "resumed without a validator: " << line;
}

TEST_F(HelperTest, AFullDiskWhileDownloadingNamesTheReason) {
    auto helper = start_helper({"env", "LD_PRELOAD=" ORVEX_FULL_DISK_LIB});
    auto client = connect();
    ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
    EXPECT_EQ(msg_of(end),
              "Schreiben der Download-Datei fehlgeschlagen: No space left on device (os error 28)");
    EXPECT_FALSE(fs::exists(install_ / "1.9.3"));
}

TEST_F(SmallDataTest, AnArchiveIsCheckedByTheSizesItRecordsOnAPlainWebServer) {
    // A plain web server sends no size header: the archive's own record of its entries' sizes
    // is what the unpacking and the free space are measured against. 380 KB of text unpack to
    // 5.8 MB; an entry that inflates past its recorded size is refused.
    tk::TempDir site("orvex-plain-site-");
    fs::create_directories(site.path / "files/small");
    for (const char* name : {"text.zip", "liar.zip"})
        fs::copy_file(small(name), site.path / "files/small" / name);
    std::string busybox_url;
    ::close(listen_on_loopback(busybox_url));
    struct Server {
        const char* name;
        std::vector<std::string> command;
    };
    const Server servers[] = {
        {"python3 -m http.server",
         {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
          site.path.string()}},
        {"busybox httpd",
         {"busybox", "httpd", "-f", "-p", busybox_url.substr(7), "-h", site.path.string()}},
    };
    for (const auto& s : servers) {
        SCOPED_TRACE(s.name);
        tk::Child server(s.command);
        std::string base = s.name[0] == 'b' ? busybox_url : served_at(server);
        ASSERT_FALSE(base.empty());
        ASSERT_TRUE(eventually(
            [&] { return tk::http(base, "HEAD", "/files/small/text.zip").status == 200; },
            std::chrono::seconds(10)));
        auto helper = start_helper({}, base);
        auto client = connect();
        const fs::path dir = install_ / "1.0";
        fs::remove_all(dir);
        ASSERT_EQ(client->request(request(base + "/files/small/text.zip", dir))["StatusCode"], 0);
        auto end = client->until_completed();
        EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 1) << end.dump();
        expect_unpacked(small("text.zip"), dir);

        const fs::path lied = install_ / "liar";
        ASSERT_EQ(client->request(request(base + "/files/small/liar.zip", lied))["StatusCode"], 0);
        end = client->until_completed();
        EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
        EXPECT_EQ(msg_of(end).rfind("Entpacken fehlgeschlagen: ", 0), 0u) << end.dump();
        EXPECT_FALSE(fs::exists(lied / "orvex_manifest.json"));
    }
}

TEST_F(SmallDataTest, AnArchiveThatDoesNotFitOnceDownloadedFailsBeforeItsUnpacking) {
    // The install folder is a tmpfs of 3 MiB in a user and mount namespace of the helper's own:
    // the download (380 KB) fits, what its entries record (5.8 MB) does not.
    if (std::system("unshare -Urm true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no user and mount namespace of our own here";
    tk::TempDir site("orvex-plain-site-");
    fs::create_directories(site.path / "files/small");
    fs::copy_file(small("text.zip"), site.path / "files/small/text.zip");
    tk::Child server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                      "--directory", site.path.string()});
    const std::string base = served_at(server);
    ASSERT_FALSE(base.empty());
    fs::create_directories(install_);
    auto helper = start_helper({"unshare", "-Urm", "sh", "-c",
                                R"sh(mount -t tmpfs -o size=3m tmpfs "$1" && shift && exec "$@")sh",
                                "sh", install_.string()},
                               base);
    auto client = connect();
    ASSERT_EQ(
        client->request(request(base + "/files/small/text.zip", install_ / "1.0"))["StatusCode"],
        0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
    EXPECT_EQ(msg_of(end).rfind("Nicht genügend Speicherplatz: ", 0), 0u) << end.dump();
}
