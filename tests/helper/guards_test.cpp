// The helper's guards, each where it decides: folders it may work in, the address a continued
// download goes to, the archive a download installs, the validator a resumed download keeps, the
// steps a pause may not interrupt, and the truth of a cancel at the end of a patch. Also a plain
// web server as the download server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "helper_fixture.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
namespace tk = orvex::testkit;
using nlohmann::json;
using namespace orvex::helper_test;

namespace {
// A loopback HTTP server that answers every request with 404 and remembers what it was sent.
class RecordingServer {
  public:
    RecordingServer() {
        fd_ = listen_on_loopback(url_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingServer() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    const std::string& url() const { return url_; }
    std::string received() {
        std::lock_guard g(lock_);
        return received_;
    }

  private:
    void serve() {
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string head;
            char buf[4096];
            pollfd c{client, POLLIN, 0};
            while (head.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 2000) == 1) {
                ssize_t n = ::read(client, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard g(lock_);
                received_ += head;
            }
            const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            (void)::write(client, reply.data(), reply.size());
            ::close(client);
        }
    }

    int fd_;
    std::string url_;
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::string received_;
    std::thread thread_;
};

// Polls "[UPDATE]" closely until the status line reads `msg`; the last reply.
json until_msg(Client& client, const std::string& msg) {
    json last;
    bool seen = eventually(
        [&] {
            for (int i = 0; i < 10; ++i) {
                last = client.update();
                if (last.value("HelperProcessStatus", json::object()).value("Msg", "") == msg)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(seen) << "never saw \"" << msg << "\": " << last.dump();
    return last;
}

std::string download_request(const std::string& url, const std::string& token, const fs::path& dir,
                             const std::string& version = {}) {
    json body = {{"WebUrl", url}, {"Token", token}, {"ThreadAmount", 4}};
    if (!version.empty()) body["Version"] = version;
    body["LocalInstallDir"] = dir.string();
    return "[DOWNLOAD]_" + body.dump();
}
}  // namespace

TEST_F(HelperTest, APlainWebServerWithoutChecksumsServesAWholeDownload) {
    // No ranges, no ETag, no ".sha256" files: the checksum request gets an error page longer than
    // any checksum. Whatever the error status, no checksum is offered.
    tk::TempDir site("orvex-plain-site-");
    fs::create_directories(site.path / "files/orvex/1.9.3");
    fs::copy_file(archive_of("1.9.3"), site.path / "files/orvex/1.9.3/orvex-1.9.3.zip");
    // The same server, answering every ".sha256" request with the given status and a long page.
    const std::string refusing = R"(import functools, http.server, sys
code, root = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.endswith('.sha256'):
            return self.send_error(code, 'no checksum here ' * 40)
        return super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
print('Serving HTTP on 127.0.0.1 port %d' % server.server_address[1], flush=True)
server.serve_forever()
)";
    struct Case {
        const char* name;
        std::vector<std::string> command;
    };
    const std::string root = site.path.string();
    const Case cases[] = {
        {"python3 -m http.server (404)",
         {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root}},
        {"403", {"python3", "-u", "-c", refusing, "403", root}},
        {"500", {"python3", "-u", "-c", refusing, "500", root}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tk::Child server(c.command);
        const std::string base = served_at(server);
        ASSERT_FALSE(base.empty()) << "the web server did not start";
        auto sum = tk::http(base, "GET", "/files/orvex/1.9.3/orvex-1.9.3.zip.sha256");
        ASSERT_GE(sum.status, 400);
        ASSERT_GT(sum.body.size(), 256u);

        fs::remove_all(install_ / "1.9.3");
        auto helper = start_helper({}, base);
        auto client = connect();
        const std::string url = base + "/files/orvex/1.9.3/orvex-1.9.3.zip";
        ASSERT_EQ(client->request(
                      download_request(url, token_, install_ / "1.9.3", "1.9.3"))["StatusCode"],
                  0);
        auto end = client->until_completed();
        EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 1) << end.dump();
        expect_installed(install_ / "1.9.3", "1.9.3");
    }
}

TEST_F(HelperTest, AServerThatTricklesEndsTheDownloadAsFailed) {
    // Answers at once, then sends the body a few bytes a second: every connection brings bytes,
    // none brings progress.
    const std::string trickling = R"(import http.server, time
class Handler(http.server.BaseHTTPRequestHandler):
    def head(self):
        if self.path.endswith('.sha256'):
            self.send_error(404)
            return False
        self.send_response(206 if self.headers.get('Range') else 200)
        self.send_header('Accept-Ranges', 'bytes')
        self.send_header('ETag', '"slow"')
        if self.headers.get('Range'):
            first, last = self.headers['Range'].split('=')[1].split('-')
            self.send_header('Content-Range', 'bytes %s-%s/1048576' % (first, last))
            self.send_header('Content-Length', str(int(last) - int(first) + 1))
        else:
            self.send_header('Content-Length', '1048576')
        self.end_headers()
        return True
    def do_HEAD(self):
        self.head()
    def do_GET(self):
        if not self.head(): return
        try:
            while True:
                self.wfile.write(b'x' * 50)
                self.wfile.flush()
                time.sleep(0.5)
        except OSError:
            pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('Serving HTTP on 127.0.0.1 port %d' % server.server_address[1], flush=True)
server.serve_forever()
)";
    tk::Child server({"python3", "-u", "-c", trickling});
    const std::string base = served_at(server);
    ASSERT_FALSE(base.empty());
    // All four connections together bring 400 B/s, judged over 3 s instead of a minute.
    auto helper = start_helper({"env", "ORVEX_HELPER_SLOW_WINDOW=3"}, base);
    auto client = connect();
    const fs::path dir = install_ / "1.9.3";
    ASSERT_EQ(client->request(download_request(base + "/files/orvex/1.9.3/orvex-1.9.3.zip", token_,
                                               dir, "1.9.3"))["StatusCode"],
              0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
    EXPECT_EQ(end["Msg"], "Download-Server sendet zu langsam");
    EXPECT_FALSE(fs::exists(dir / ".orvex-download"));
}

TEST_F(HelperTest, FoldersRightBelowTheRootAreRefusedForEveryRequest) {
    auto helper = start_helper();
    auto client = connect();
    for (const std::string dir : {"/tmp", "/opt/", "/usr", "//var"}) {
        const std::string requests[] = {
            download_request(url_of("1.9.3"), token_, dir, "1.9.3"),
            patch_text(one_step_path("1.9.3", "1.10.0"), dir),
            delete_text(dir),
            "[CONTINUE]_" +
                json{{"Token", token_}, {"LocalInstallDir", dir}, {"ThreadAmount", 4}}.dump(),
        };
        for (const auto& text : requests) {
            auto reply = client->request(text);
            EXPECT_EQ(reply["StatusCode"], 1) << text.substr(0, text.find('_')) << " " << dir;
            EXPECT_EQ(reply["Msg"], "Ordner liegt zu weit oben")
                << text.substr(0, text.find('_')) << " " << dir;
        }
    }
    EXPECT_EQ(tk::download_switches(testbed_.download_url(), json::object())["file_requests"], 0);
}

TEST_F(HelperTest, TheHomeFolderLinksAsFoldersAndLinksAsHelperFilesAreRefused) {
    const fs::path home = install_ / "home/user", installed = install_ / "1.9.3-echt",
                   link = install_ / "1.9.3";
    fs::create_directories(home);
    std::ofstream(home / "brief.txt") << "behalten";
    fs::create_directories(installed);
    std::ofstream(installed / "orvex_manifest.json") << json{{"Version", "1.9.3"}}.dump();
    fs::create_directory_symlink(installed, link);
    auto helper = start_helper({"env", "HOME=" + home.string()});
    auto client = connect();
    struct Case {
        fs::path dir;
        const char* msg;
    } cases[] = {
        {home, "Ordner ist der Benutzerordner oder liegt darüber"},
        {home.parent_path(), "Ordner ist der Benutzerordner oder liegt darüber"},
        {link, "Ordner ist eine Verknüpfung"},
    };
    for (const auto& c : cases) {
        const std::string requests[] = {
            download_request(url_of("1.9.3"), token_, c.dir, "1.9.3"),
            patch_text(one_step_path("1.9.3", "1.10.0"), c.dir),
            delete_text(c.dir),
            continue_text(c.dir.lexically_relative(install_).string()),
        };
        for (const auto& text : requests) {
            auto reply = client->request(text);
            EXPECT_EQ(reply["StatusCode"], 1) << text.substr(0, text.find('_')) << " " << c.dir;
            EXPECT_EQ(reply["Msg"], c.msg) << text.substr(0, text.find('_')) << " " << c.dir;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(tk::read_file(home / "brief.txt"), "behalten");
    EXPECT_TRUE(fs::exists(installed / "orvex_manifest.json"));

    // The helper's files in a folder are never read or written through a link: an info file
    // that links elsewhere is none, and a link where the info is written leaves its target.
    const fs::path dir = install_ / "1.9.4", elsewhere = install_ / "woanders";
    fs::create_directories(dir);
    fs::create_directories(elsewhere);
    const json info = {{"Kind", "Download"}, {"WebUrl", url_of("1.9.4")}, {"Version", "1.9.4"}};
    std::ofstream(elsewhere / "download_info.json") << info.dump();
    fs::create_symlink(elsewhere / "download_info.json", dir / "download_info.json");
    auto refused = client->request(continue_text("1.9.4"));
    EXPECT_EQ(refused["Msg"], "Kein unterbrochener Download in diesem Ordner") << refused.dump();
    fs::remove(dir / "download_info.json");
    std::ofstream(dir / "download_info.json") << info.dump();
    std::ofstream(elsewhere / "notiz.txt") << "behalten";
    fs::create_symlink(elsewhere / "notiz.txt", dir / "download_info.json.tmp");
    ASSERT_EQ(client->request(continue_text("1.9.4"))["StatusCode"], 0);
    client->until_completed();
    EXPECT_EQ(tk::read_file(elsewhere / "notiz.txt"), "behalten");
}

// A download whose archive was fetched whole and partly unpacked when its helper went, with a file
// the user has put into one of the archive's folders since: ending it takes only what the archive
// names, and folders only once they are empty.
TEST_F(HelperTest, EndingADownloadKeepsAUsersFileInsideAFolderTheArchiveNames) {
    struct Case {
        const char* what;
        std::function<void(Client&)> end;
    } cases[] = {
        {"the launcher's cancel while paused (a delete)",
         [&](Client& client) {
             EXPECT_EQ(client.request(delete_text(install_ / "1.9.3"))["Msg"], "Gelöscht");
         }},
        {"a cancel of the download taken up again",
         [&](Client& client) {
             tk::download_switches(testbed_.download_url(), {{"throttle", 20000}});
             ASSERT_EQ(client.request(continue_text("1.9.3"))["StatusCode"], 0);
             client.until_bytes_written();
             EXPECT_EQ(client.request("[CANCEL]")["Msg"], "Abgebrochen");
             tk::download_switches(testbed_.download_url(), {{"throttle", 0}});
         }},
    };
    auto helper = start_helper();
    auto client = connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = plant_unfinished_download("1.9.3", archive_of("1.9.3"));
        fs::remove(dir / "eigenes.txt");
        tk::run_command("unzip -q '" + archive_of("1.9.3").string() + "' 'Data/*' -d '" +
                        dir.string() + "'");
        std::ofstream(dir / "Data/notizen.txt") << "meins";
        c.end(*client);
        EXPECT_TRUE(eventually([&] { return !fs::exists(dir / ".orvex-download"); }));
        EXPECT_EQ(tk::read_file(dir / "Data/notizen.txt"), "meins") << "the user's file";
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
            left.push_back(e.path().lexically_relative(dir).string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"Data", "Data/notizen.txt"}));
        fs::remove_all(dir);
    }
}

TEST_F(HelperTest, ADownloadWhosePartFileCannotBeSyncedFailsAndInstallsNothing) {
    auto helper = start_helper({"env", "LD_PRELOAD=" ORVEX_FAIL_SYNC_LIB});
    auto client = connect();
    ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
    EXPECT_EQ(end["Msg"], "Download-Datei kann nicht gespeichert werden");
    EXPECT_FALSE(fs::exists(install_ / "1.9.3/orvex_manifest.json"));
}

TEST_F(HelperTest, ContinueNeverTakesTheTokenToAHostAPlantedInfoFileNames) {
    RecordingServer other;
    auto helper = start_helper();
    auto client = connect();
    const fs::path dir = install_ / "1.9.3";
    fs::create_directories(dir / ".orvex-download");
    std::ofstream(dir / "download_info.json") << json{
        {"Kind", "Download"},
        {"WebUrl", other.url() + "/files/orvex/1.9.3/orvex-1.9.3.zip"},
        {"PartFile",
         ".orvex-download/package.zip.part"}}.dump();
    auto reply = client->request(continue_text("1.9.3"));
    EXPECT_EQ(reply["StatusCode"], 2);
    EXPECT_EQ(reply["Msg"], "Download-Adresse gehört nicht zum Download-Server");
    // A continue that went ahead would have asked the other host before its process ended.
    EXPECT_EQ(client->until_completed()["HelperProcessStatus"]["ActiveProcessStatus"], 2);
    EXPECT_EQ(other.received().find(token_), std::string::npos);
    EXPECT_EQ(other.received(), "");
}

TEST_F(HelperTest, AnArchiveOfAnotherVersionIsNotInstalled) {
    const std::string path = "/files/orvex/1.9.3/orvex-1.9.3.zip";
    tk::download_switches(testbed_.download_url(),
                          {{"serve_instead", {{path, "/files/orvex/1.9.4/orvex-1.9.4.zip"}}}});
    auto helper = start_helper();
    auto client = connect();
    ASSERT_EQ(client->request(download_text("1.9.3"))["StatusCode"], 0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2);
    EXPECT_EQ(end["Msg"], "Archiv enthält Version 1.9.4 statt 1.9.3");
    EXPECT_TRUE(eventually([&] { return !fs::exists(install_ / "1.9.3"); }));
}

TEST_F(HelperTest, ACancelAfterThePatchFinishedDoesNotClaimToHaveCancelledIt) {
    auto helper = start_helper();
    auto client = connect();
    install(*client, "1.9.3");
    ASSERT_EQ(client->request(
                  patch_text(patch_path("1.9.3", "1.10.0"), install_ / "1.9.3"))["StatusCode"],
              0);
    ASSERT_EQ(client->until_completed()["HelperProcessStatus"]["ActiveProcessStatus"], 8);
    // The interface's cancel may cross the completion it has not seen yet.
    auto cancelled = client->request("[CANCEL]");
    EXPECT_EQ(cancelled["StatusCode"], 1);
    EXPECT_EQ(cancelled["Msg"], "Der Vorgang ist bereits abgeschlossen");
    EXPECT_EQ(cancelled["HelperProcessStatus"]["ProcessCompleted"], true);
    EXPECT_EQ(cancelled["HelperProcessStatus"]["ActiveProcessStatus"], 8);
    expect_installed(install_ / "1.10.0", "1.10.0");
    EXPECT_FALSE(fs::exists(install_ / "1.9.3"));
}

namespace {
// A download server whose files keep the helper long in one step (tests/helper/guard_data.py).
class GuardDataTest : public HelperTest {
  protected:
    static void SetUpTestSuite() { data_ = write_data_folder(ORVEX_GUARD_DATA_SCRIPT); }
    static void TearDownTestSuite() {
        delete data_;
        data_ = nullptr;
    }
    json index() const {
        return json::parse(tk::read_file(data_->path / "files_index.json"), nullptr, false);
    }
    std::string guard_url(const std::string& file) const {
        return guard_.download_url() + "/files/guard/" + file;
    }

    // A download of check.zip found complete on disk in the folder "check": its check reads
    // 1 GiB (a sparse part file). Its size.
    std::int64_t plant_checked_download() const {
        const std::string file = "/files/guard/check.zip";
        const std::int64_t size = index()[file]["size"];
        const fs::path checked = install_ / "check";
        fs::create_directories(checked / ".orvex-download");
        std::ofstream(checked / ".orvex-download/package.zip.part").close();
        fs::resize_file(checked / ".orvex-download/package.zip.part",
                        static_cast<std::uintmax_t>(size));
        std::ofstream(checked / "download_info.json") << json{
            {"Progress", 0.999},
            {"Kind", "Download"},
            {"WebUrl", guard_url("check.zip")},
            {"TotalBytes", size},
            {"BytesWritten", size},
            {"ETag", "\"" + index()[file]["sha256"].get<std::string>().substr(0, 16) + "\""},
            {"Sha256", ""},
            {"UncompressedSize", 4096},
            {"PartFile", ".orvex-download/package.zip.part"},
            {"Ranges", json::array({json::array(
                           {0, size, size - 1})})}}.dump();
        return size;
    }

    static tk::TempDir* data_;
    tk::Testbed guard_{{"--data", data_->path.string()}};
};

// The bytes a process has read through read() and its kind so far.
std::int64_t bytes_read(pid_t pid) {
    std::istringstream io(tk::read_file("/proc/" + std::to_string(pid) + "/io"));
    std::string key;
    std::int64_t value = -1;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}
tk::TempDir* GuardDataTest::data_ = nullptr;

// Holds the helper (SIGSTOP), queues a [CANCEL], lets it go and returns the reply's Msg. What is
// written or read before the reply holds what a cancel test is for; the wait is the fixture's,
// since a loaded machine may answer after the interface's 2 s without the cancel having waited.
std::string cancel_while_held(pid_t pid, Client& client,
                              const std::function<void()>& while_held = {}) {
    ::kill(pid, SIGSTOP);
    if (while_held) while_held();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.send("[CANCEL]");
    ::kill(pid, SIGCONT);
    auto reply = json::parse(client.read_once(), nullptr, false);
    return reply.is_object() ? reply.value("Msg", "") : "<no reply>";
}
}  // namespace

TEST_F(GuardDataTest, AResumedDownloadWhoseFileChangedAtTheSameSizeStartsAfresh) {
    const std::string a = "/files/guard/nightly-a.zip", b = "/files/guard/nightly-b.zip";
    ASSERT_EQ(index()[a]["size"], index()[b]["size"]);
    tk::download_switches(guard_.download_url(), {{"throttle", 60000}});
    auto helper = start_helper({}, guard_.download_url());
    auto client = connect();
    const fs::path dir = install_ / "Nightly_develop";
    ASSERT_EQ(
        client->request(download_request(guard_url("nightly-a.zip"), token_, dir))["StatusCode"],
        0);
    client->until_bytes_written();
    ASSERT_EQ(client->request("[PAUSE]")["StatusCode"], 0);
    // Another build under the same address, of the same size: only its ETag tells.
    tk::download_switches(guard_.download_url(),
                          {{"throttle", 0}, {"serve_instead", {{a, b}}}, {"reset_counters", true}});
    ASSERT_EQ(client->request("[CONTINUE]_" + json{{"Token", token_},
                                                   {"LocalInstallDir", dir.string()},
                                                   {"ThreadAmount", 4}}
                                                  .dump())["StatusCode"],
              0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 1) << end.dump();
    EXPECT_EQ(json::parse(tk::read_file(dir / "orvex_manifest.json"), nullptr, false)["Version"],
              "2.1.0-nightly-b");
    tk::TempDir ref("orvex-ref-");
    tk::run_command("unzip -q '" + (data_->path / b.substr(1)).string() + "' -d '" +
                    ref.path.string() + "'");
    EXPECT_EQ(tk::read_file(dir / "Data/content.pak"),
              tk::read_file(ref.path / "Data/content.pak"));
    EXPECT_GE(tk::download_switches(guard_.download_url(), json::object())["bytes_served"],
              index()[b]["size"]);
}

// A paused download of build a, its first half on disk, is continued after build b (the same
// size) was put in its place on a plain static server. Where the server's validator cannot tell
// (busybox makes its ETag of the date and the size, and the copy kept both) the mixed file is
// found out by its checksum or its unpacking and fetched again whole; where it can (a server with
// a validator of its own that honours If-Range, the build replaced right after the probe), the
// ranged request is answered with the whole new file.
TEST_F(GuardDataTest, AContinuedDownloadOfAFileReplacedOnAPlainServerIsNeverMixed) {
    const fs::path a = data_->path / "files/guard/nightly-a.zip",
                   b = data_->path / "files/guard/nightly-b.zip";
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(a)), half = size / 2;
    ASSERT_EQ(size, static_cast<std::int64_t>(fs::file_size(b)));
    // Serves the folder with ranges and a content-hash ETag, honouring If-Range; after the first
    // HEAD it puts "next.zip" in the file's place. Prints each If-Range it was sent.
    const std::string own_validator = R"(import hashlib, http.server, os, sys
root = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, body):
        data = open(os.path.join(root, 'nightly.zip'), 'rb').read()
        tag = '"%s"' % hashlib.sha256(data).hexdigest()
        first, last, status = 0, len(data) - 1, 200
        asked, cond = self.headers.get('Range'), self.headers.get('If-Range')
        if cond: print('If-Range ' + cond, flush=True)
        if asked and (cond is None or cond == tag):
            first, end = asked.split('=')[1].split('-')
            first, last, status = int(first), int(end) if end else last, 206
        self.send_response(status)
        self.send_header('ETag', tag)
        self.send_header('Accept-Ranges', 'bytes')
        self.send_header('Content-Length', str(last - first + 1))
        if status == 206: self.send_header('Content-Range', 'bytes %d-%d/%d' % (first, last, len(data)))
        self.end_headers()
        if body: self.wfile.write(data[first:last + 1])
    def do_HEAD(self):
        if not self.path.endswith('nightly.zip'): return self.send_error(404)
        self.answer(False)
        if os.path.exists(os.path.join(root, 'next.zip')):
            os.replace(os.path.join(root, 'next.zip'), os.path.join(root, 'nightly.zip'))
    def do_GET(self):
        if not self.path.endswith('nightly.zip'): return self.send_error(404)
        self.answer(True)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print('Serving HTTP on 127.0.0.1 port %d' % server.server_address[1], flush=True)
server.serve_forever()
)";
    struct Case {
        const char* what;
        bool busybox;
        bool checksum_file;
    } cases[] = {
        {"busybox httpd, checksum file", true, true},
        {"busybox httpd, no checksum file", true, false},
        {"a server with a validator of its own", false, false},
    };
    const fs::path dir = install_ / "Nightly_develop";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tk::TempDir site("orvex-plain-site-");
        const fs::path served = site.path / "files/guard/nightly.zip";
        fs::create_directories(served.parent_path());
        tk::run_command("cp -p '" + a.string() + "' '" + served.string() + "'");
        tk::Child server;
        std::string base;
        if (c.busybox) {
            int fd = listen_on_loopback(base);
            ::close(fd);
            server = tk::Child(
                {"busybox", "httpd", "-f", "-p", base.substr(7), "-h", site.path.string()});
            ASSERT_TRUE(eventually(
                [&] { return tk::http(base, "HEAD", "/files/guard/nightly.zip").status == 200; },
                std::chrono::seconds(10)));
        } else {
            server =
                tk::Child({"python3", "-u", "-c", own_validator, served.parent_path().string()});
            base = served_at(server);
        }
        ASSERT_FALSE(base.empty());
        const std::string etag = tk::http(base, "HEAD", "/files/guard/nightly.zip").header("etag");
        ASSERT_FALSE(etag.empty());
        // The paused download as the helper leaves it: the first half durable, the info saved.
        fs::remove_all(dir);
        fs::create_directories(dir / ".orvex-download");
        {
            std::string first = tk::read_file(a).substr(0, static_cast<std::size_t>(half));
            std::ofstream part(dir / ".orvex-download/package.zip.part", std::ios::binary);
            part << first;
        }
        fs::resize_file(dir / ".orvex-download/package.zip.part",
                        static_cast<std::uintmax_t>(size));
        std::ofstream(dir / "download_info.json")
            << json{{"Progress", 0.5},
                    {"Kind", "Download"},
                    {"WebUrl", base + "/files/guard/nightly.zip"},
                    {"TotalBytes", size},
                    {"BytesWritten", half},
                    {"ETag", etag},
                    {"Sha256", ""},
                    {"UncompressedSize", 4 << 20},
                    {"PartFile", ".orvex-download/package.zip.part"},
                    {"Ranges", json::array({json::array({0, half, half - 1}),
                                            json::array({half, half, size - 1})})}}
                   .dump();
        // Build b in its place: the busybox copy keeps the date (and so the ETag).
        if (c.busybox) {
            tk::run_command("cp '" + b.string() + "' '" + served.string() + "' && touch -r '" +
                            a.string() + "' '" + served.string() + "'");
            ASSERT_EQ(tk::http(base, "HEAD", "/files/guard/nightly.zip").header("etag"), etag);
        } else {
            fs::copy_file(b, served.parent_path() / "next.zip");
        }
        if (c.checksum_file)
            std::ofstream(served.string() + ".sha256")
                << index()["/files/guard/nightly-b.zip"]["sha256"].get<std::string>() << "\n";
        auto helper = start_helper({}, base);
        auto client = connect();
        ASSERT_EQ(client->request(continue_text("Nightly_develop"))["StatusCode"], 0);
        auto end = client->until_completed();
        if (!c.busybox) {
            server.terminate();
            std::string said;
            while (auto line = server.read_line()) said += *line + "\n";
            EXPECT_NE(said.find("If-Range " + etag), std::string::npos) << said;
        }
        EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 1) << end.dump();
        if (!fs::exists(dir / "orvex_manifest.json")) continue;
        EXPECT_EQ(
            json::parse(tk::read_file(dir / "orvex_manifest.json"), nullptr, false)["Version"],
            "2.1.0-nightly-b");
        tk::TempDir ref("orvex-ref-");
        tk::run_command("unzip -q '" + b.string() + "' -d '" + ref.path.string() + "'");
        EXPECT_EQ(tk::read_file(dir / "Data/content.pak"),
                  tk::read_file(ref.path / "Data/content.pak"));
    }
}

TEST_F(GuardDataTest, AnArchiveThatFailsToUnpackEndsAsFailedAndLeavesNoInstallation) {
    auto helper = start_helper({}, guard_.download_url());
    auto client = connect();
    const fs::path dir = install_ / "1.0";
    ASSERT_EQ(client->request(
                  download_request(guard_url("broken-1.0.zip"), token_, dir, "1.0"))["StatusCode"],
              0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
    EXPECT_EQ(end["Msg"].get<std::string>().rfind("Entpacken fehlgeschlagen: ", 0), 0u)
        << end.dump();
    EXPECT_FALSE(fs::exists(dir / "orvex_manifest.json"));
}

// The downloaded archive cut short, or rewritten in place by another program, while its large
// entry is unpacked (at that entry's first write, made by the preloaded shim): the download ends
// as failed with the unpacking's failure, the helper keeps answering and the user's files stay.
TEST_F(GuardDataTest, AnArchiveThatChangesWhileItIsUnpackedEndsAsFailed) {
    const fs::path junk = root_.path / "junk.bin";
    tk::run_command("printf 'another file' > '" + junk.string() + "'");
    struct Case {
        const char* what;
        std::vector<std::string> env;
    } cases[] = {
        {"truncated", {"ORVEX_FAULT=truncate", "ORVEX_FAULT_SIZE=4096"}},
        {"rewritten", {"ORVEX_FAULT=rewrite", "ORVEX_FAULT_WITH=" + junk.string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(install_);
        fs::create_directories(install_);
        tk::run_command("printf mine > '" + (install_ / "mine.txt").string() + "'");
        const fs::path dir = install_ / "1.0";
        std::vector<std::string> wrapper{
            "env", "LD_PRELOAD=" ORVEX_FILE_FAULTS_LIB, "ORVEX_FAULT_FILE=zeros.pak",
            "ORVEX_FAULT_PATH=" + (dir / ".orvex-download/package.zip.part").string()};
        wrapper.insert(wrapper.end(), c.env.begin(), c.env.end());
        auto helper = start_helper(wrapper, guard_.download_url());
        auto client = connect();
        ASSERT_EQ(client->request(download_request(guard_url("unpack-1.0.zip"), token_, dir,
                                                   "1.0"))["StatusCode"],
                  0);
        json end;
        ASSERT_TRUE(eventually([&] {
            end = client->update();
            return !end.is_object() || end.value("HelperProcessStatus", json::object())
                                           .value("ProcessCompleted", false);
        })) << end.dump();
        if (!end.is_object()) {
            client->close();
            FAIL() << "the helper ended with " << helper.wait() << " (128 + the signal)";
        }
        EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
        EXPECT_EQ(end.value("Msg", "").rfind("Entpacken fehlgeschlagen: ", 0), 0u) << end.dump();
        EXPECT_FALSE(fs::exists(dir / "orvex_manifest.json"));
        EXPECT_EQ(tk::read_file(install_ / "mine.txt"), "mine");
        client->close();
        EXPECT_EQ(helper.wait(), 0);
    }
}

TEST_F(GuardDataTest, PauseIsRefusedWhileTheDownloadIsCheckedOrUnpacked) {
    auto helper = start_helper({}, guard_.download_url());
    auto client = connect();

    // Unpacking: 256 MiB to write.
    const fs::path unpacked = install_ / "1.0";
    ASSERT_EQ(client->request(download_request(guard_url("unpack-1.0.zip"), token_, unpacked,
                                               "1.0"))["StatusCode"],
              0);
    until_msg(*client, "Entpacke");
    auto refused = client->request("[PAUSE]");
    EXPECT_EQ(refused["StatusCode"], 1) << refused.dump();
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 1) << end.dump();
    EXPECT_EQ(
        json::parse(tk::read_file(unpacked / "orvex_manifest.json"), nullptr, false)["Version"],
        "1.0");

    // Checking: a download found complete on disk, 1 GiB to read.
    plant_checked_download();
    ASSERT_EQ(client->request(continue_text("check"))["StatusCode"], 0);
    until_msg(*client, "Prüfe Download");
    refused = client->request("[PAUSE]");
    EXPECT_EQ(refused["StatusCode"], 1) << refused.dump();
    // The check went on to its end: the file is not what the server's checksum says.
    end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 2) << end.dump();
    EXPECT_EQ(end["Msg"], "Prüfsumme des Downloads stimmt nicht");
}

TEST_F(GuardDataTest, ACancelJustBeforeThePatchFinishRollsItBack) {
    const fs::path old_dir = install_ / "1.0";
    fs::create_directories(old_dir);
    std::ofstream(old_dir / "Orvex.exe") << "#!/bin/sh\n";
    std::ofstream(old_dir / "orvex_manifest.json") << json{{"Version", "1.0"}}.dump();
    const std::string file = "/files/guard/patch-1.0-2.0.zip";
    json path = {{"InitialVersion", nullptr},
                 {"FromVersion", "1.0"},
                 {"ToVersion", "2.0"},
                 {"Steps", json::array({{{"FromVersion", "1.0"},
                                         {"ToVersion", "2.0"},
                                         {"DownloadPath", guard_url("patch-1.0-2.0.zip")},
                                         {"CompressedSize", index()[file]["size"]},
                                         {"Sha256", index()[file]["sha256"]}}})}};
    auto helper = start_helper({}, guard_.download_url());
    auto client = connect();
    ASSERT_EQ(client->request(patch_text(path, old_dir))["StatusCode"], 0);
    // The step's last file is written whole: the helper checks it and then finishes, with no
    // more pieces of work in which a stop is seen.
    const fs::path staged = install_ / ".2.0.patching/Data/zeros.pak";
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::file_size(staged, ec) == (256u << 20) && !ec;
    }));
    auto cancelled = client->request("[CANCEL]");
    EXPECT_EQ(cancelled["Msg"], "Abgebrochen") << cancelled.dump();
    EXPECT_FALSE(fs::exists(install_ / "2.0"));
    EXPECT_EQ(
        json::parse(tk::read_file(old_dir / "orvex_manifest.json"), nullptr, false)["Version"],
        "1.0");
    EXPECT_TRUE(eventually([&] {
        return std::distance(fs::directory_iterator(install_), fs::directory_iterator()) == 1;
    })) << "the staged copy is removed";
}

TEST_F(GuardDataTest, ACancelStopsInsideALargeStoredEntryWhereverOneIsWritten) {
    // A stored entry reaches the writer as one piece of 256 MiB. The helper is held (SIGSTOP)
    // while it writes that file, the cancel queued, then let go: the file grows by a few slices
    // at most before the reply, never to its whole size.
    const fs::path old_dir = install_ / "1.0";
    const std::string step = "/files/guard/patch-stored-1.0-2.0.zip";
    json path = {{"FromVersion", "1.0"},
                 {"ToVersion", "2.0"},
                 {"Steps", json::array({{{"FromVersion", "1.0"},
                                         {"ToVersion", "2.0"},
                                         {"DownloadPath", guard_url("patch-stored-1.0-2.0.zip")},
                                         {"CompressedSize", index()[step]["size"]},
                                         {"Sha256", index()[step]["sha256"]}}})}};
    struct Case {
        const char* phase;
        std::function<std::string()> request;
        fs::path file;
    } cases[] = {
        {"unpack",
         [&] { return download_request(guard_url("stored-1.0.zip"), token_, old_dir, "1.0"); },
         old_dir / "Data/stored.pak"},
        {"patch apply",
         [&] {
             fs::create_directories(old_dir);
             std::ofstream(old_dir / "Orvex.exe") << "#!/bin/sh\n";
             std::ofstream(old_dir / "orvex_manifest.json") << json{{"Version", "1.0"}}.dump();
             return patch_text(path, old_dir);
         },
         install_ / ".2.0.patching/Data/stored.pak"},
    };
    constexpr std::int64_t whole = 256 << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        fs::remove_all(install_);
        auto helper = start_helper({}, guard_.download_url());
        auto client = connect();
        ASSERT_EQ(client->request(c.request())["StatusCode"], 0);
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return fs::file_size(c.file, ec) > (16u << 20) && !ec;
        }));
        // Held open: the cancel removes the folder, not what was written into this file.
        int fd = ::open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(cancel_while_held(helper.pid(), *client), "Abgebrochen");
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        EXPECT_LT(st.st_size, whole) << "the cancel waited for the whole entry";
        EXPECT_TRUE(eventually([&] {
            return fs::is_empty(install_) ||
                   (fs::exists(old_dir / "orvex_manifest.json") &&
                    std::distance(fs::directory_iterator(install_), fs::directory_iterator()) == 1);
        })) << "the cancelled work is removed";
        client->close();
        EXPECT_EQ(helper.wait(), 0);
    }
}

TEST_F(GuardDataTest, ACancelStopsTheDownloadsCheckWithinAPiece) {
    // The check of a 1 GiB download. The helper is held (SIGSTOP) once the check has read 64 MiB,
    // the cancel queued, then let go: it reads a few pieces more at most before the reply, never
    // the rest of the file.
    const std::int64_t size = plant_checked_download();
    auto helper = start_helper({}, guard_.download_url());
    auto client = connect();
    ASSERT_EQ(client->request(continue_text("check"))["StatusCode"], 0);
    until_msg(*client, "Prüfe Download");
    const std::int64_t start = bytes_read(helper.pid());
    ASSERT_TRUE(eventually([&] { return bytes_read(helper.pid()) - start > (64 << 20); }));
    std::int64_t held = 0;
    EXPECT_EQ(cancel_while_held(helper.pid(), *client, [&] { held = bytes_read(helper.pid()); }),
              "Abgebrochen");
    EXPECT_LT(bytes_read(helper.pid()) - held, size / 2) << "the cancel waited for the check";
    EXPECT_TRUE(eventually([&] { return !fs::exists(install_ / "check"); }));
}

TEST_F(HelperTest, AFifoWhereAFileIsExpectedIsAnsweredAndKept) {
    // A FIFO nobody writes to, in the place of the log, of a folder's download info and of an
    // installation's manifest: opening it for reading the usual way waits for a writer for good.
    auto fifo = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
    };
    fifo(log_file());
    const fs::path target = install_ / "1.9.3";
    fifo(target / "download_info.json");
    const fs::path installed = install_ / "1.9.2";
    fifo(installed / "orvex_manifest.json");

    auto helper = start_helper();
    auto client = connect();
    const std::pair<const char*, std::string> requests[] = {
        {"update", "[UPDATE]"},
        {"download", download_request(url_of("1.9.3"), token_, target, "1.9.3")},
        {"continue", continue_text("1.9.3")},
        {"cancel", "[CANCEL]"},
        {"patch", patch_text(one_step_path("1.9.2", "1.9.3"), installed)},
        {"cancel", "[CANCEL]"},
        {"delete", delete_text(target)},
        {"delete", delete_text(installed)},
    };
    for (const auto& [name, text] : requests) {
        std::string reply = client->raw(text);
        EXPECT_NE(reply, "<no reply>") << name;
        if (reply == "<no reply>") break;  // the helper is stuck: the later requests tell nothing
    }
    for (const fs::path& file : {target / "download_info.json", installed / "orvex_manifest.json"})
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file))) << file << " is the user's";
}

TEST_F(HelperTest, AnEndedDownloadNeverRemovesThroughALinkPutInPlaceOfTheFolder) {
    // The folder being downloaded into is moved away and a link to the user's folder put in its
    // place; then the download is cancelled, or the server breaks off. Neither may empty the
    // folder the link names.
    struct Case {
        const char* name;
        std::function<void(Client&)> end;
    };
    const Case cases[] = {
        {"cancel", [](Client& client) { client.request("[CANCEL]"); }},
        {"server failure",
         [&](Client& client) {
             tk::download_switches(testbed_.download_url(), {{"fail_after_bytes", 0}});
             client.until_completed();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_);
        tk::TempDir user("orvex-user-folder-");
        std::ofstream(user.path / "brief.txt") << "behalten";
        tk::download_switches(testbed_.download_url(),
                              {{"throttle", 60000}, {"fail_after_bytes", -1}});
        auto helper = start_helper();
        auto client = connect();
        ASSERT_EQ(client->request(download_text("1.9.3", 4))["StatusCode"], 0);
        client->until_bytes_written();
        fs::rename(install_ / "1.9.3", install_ / "moved");
        fs::create_directory_symlink(user.path, install_ / "1.9.3");
        c.end(*client);
        tk::download_switches(testbed_.download_url(), {{"throttle", 0}, {"fail_after_bytes", -1}});
        EXPECT_EQ(tk::read_file(user.path / "brief.txt"), "behalten");
        EXPECT_TRUE(fs::is_symlink(install_ / "1.9.3"));
    }
}
