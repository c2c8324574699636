// The web helper driven over its real socket with the protocol's request texts, against the real
// testbed servers: the launcher's side of the pipe, and a fixture with its own runtime, config and
// install folders and its own testbed on ports the system chose.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "testkit.hpp"

namespace orvex::helper_test {

namespace fs = std::filesystem;
namespace tk = orvex::testkit;
using nlohmann::json;

// Polls `done` every 20 ms; false when it never came true within a generous guard time (a hung
// helper must fail the test, not hang it).
template <typename F>
bool eventually(F done, std::chrono::seconds guard = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A listening TCP socket on a loopback port of the system's choosing; `url` gets its address.
inline int listen_on_loopback(std::string& url) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(fd, 16);
    url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    return fd;
}

// The address a python3 web server printed ("Serving HTTP on ... port N"); empty when it ended
// first.
inline std::string served_at(tk::Child& server) {
    while (auto line = server.read_line()) {
        auto at = line->find(" port ");
        if (at != std::string::npos)
            return "http://127.0.0.1:" + std::to_string(std::atoi(line->c_str() + at + 6));
    }
    return {};
}

// A download server's data folder that the python3 `script` writes (it is given the folder and
// the testbed's data set), for a suite to share.
inline tk::TempDir* write_data_folder(const std::string& script) {
    auto* data = new tk::TempDir("orvex-test-data-");
    tk::run_command("python3 '" + script + "' '" + data->path.string() + "' '" +
                    (tk::data_dir() / "dataset.json").string() + "'");
    return data;
}

inline int connect_to(const fs::path& socket_path, int* error = nullptr) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (error) *error = errno;
    ::close(fd);
    return -1;
}

// The launcher's side of the pipe: one write per request, one read per reply.
class Client {
  public:
    explicit Client(int fd) : fd_(fd) {}
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Sends one request line; its reply is read with read_once().
    void send(const std::string& text) {
        std::string line = text + "\n";
        EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line.size()));
    }
    // The raw reply to one request text.
    std::string raw(const std::string& text) {
        send(text);
        return read_once();
    }
    // The raw reply, or "<no reply>" when none came within `wait` (as the interface gives up).
    std::string raw_within(const std::string& text, std::chrono::milliseconds wait) {
        send(text);
        return read_once(static_cast<int>(wait.count()));
    }
    // The interface gives a reply 2 s; by default allow more so a slow machine shows a clear
    // failure.
    std::string read_once(int wait_ms = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) != 1) return "<no reply>";
        char buf[2048];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        std::string reply(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_LE(reply.size(), 1024u) << "a reply longer than one read";
        return reply;
    }
    json request(const std::string& text) {
        std::string reply = raw(text);
        auto j = json::parse(reply, nullptr, false);
        EXPECT_TRUE(j.is_object()) << text.substr(0, text.find('_')) << " -> " << reply;
        return j;
    }
    json update() { return request("[UPDATE]"); }
    // Polls "[UPDATE]" until the process reports its end.
    json until_completed() {
        json last;
        bool done = eventually([&] {
            last = update();
            return last.value("HelperProcessStatus", json::object())
                .value("ProcessCompleted", false);
        });
        EXPECT_TRUE(done) << last.dump();
        return last;
    }
    json until_bytes_written() {
        json last;
        EXPECT_TRUE(eventually([&] {
            last = update();
            return last["HelperProcessStatus"].value("BytesWritten", 0) > 0;
        }));
        return last;
    }

  private:
    int fd_;
};

class HelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        run_dir_ = root_.path / "run";
        fs::create_directories(run_dir_);
        fs::permissions(run_dir_, fs::perms::owner_all);
        fs::create_directories(root_.path / "config");
        install_ = root_.path / "install";
        token_ = tk::login(testbed_.product_url(), "tester@orvex.test", "Tester-2026");
        ASSERT_FALSE(token_.empty());
    }

    fs::path socket_path() const { return run_dir_ / "orvex-pipe"; }

    // The helper, optionally behind a wrapper (prlimit) and with another download server.
    tk::Child start_helper(std::vector<std::string> wrapper = {}, std::string server = {}) {
        wrapper.insert(wrapper.end(), {ORVEX_HELPER_BIN, "--download-server",
                                       server.empty() ? testbed_.download_url() : server});
        return tk::Child(wrapper, {{"XDG_RUNTIME_DIR", run_dir_.string()},
                                   {"XDG_CONFIG_HOME", (root_.path / "config").string()}});
    }
    fs::path log_file() const { return root_.path / "config/Velmora/helper.log"; }

    // Connects as the launcher does: again and again until the socket answers.
    std::unique_ptr<Client> connect() {
        int fd = -1;
        EXPECT_TRUE(eventually([&] { return (fd = connect_to(socket_path())) >= 0; }));
        return std::make_unique<Client>(fd);
    }

    std::string url_of(const std::string& version) const {
        return testbed_.download_url() + "/files/orvex/" + version + "/orvex-" + version + ".zip";
    }
    fs::path archive_of(const std::string& version) const {
        return tk::data_dir() / "files/orvex" / version / ("orvex-" + version + ".zip");
    }

    std::string download_text(const std::string& version, int threads = 4) const {
        return "[DOWNLOAD]_" +
               json{{"WebUrl", url_of(version)}, {"Token", token_},
                    {"ThreadAmount", threads},   {"FreeDiskSpace", 107374182400LL},
                    {"Version", version},        {"LocalInstallDir", (install_ / version).string()}}
                   .dump();
    }
    std::string continue_text(const std::string& version, int threads = 4) const {
        return "[CONTINUE]_" + json{{"Token", token_},
                                    {"LocalInstallDir", (install_ / version).string()},
                                    {"ThreadAmount", threads}}
                                   .dump();
    }
    std::string delete_text(const fs::path& dir) const {
        return "[DELETE]_" + json{{"LocalInstallDir", dir.string()}}.dump();
    }

    // An unfinished download of `version` whose folder holds a file of the user's too; its part
    // file a copy of `part_from` when given (an archive fetched whole).
    fs::path plant_unfinished_download(const std::string& version,
                                       const fs::path& part_from = {}) const {
        const fs::path dir = install_ / version;
        fs::create_directories(dir / ".orvex-download");
        std::ofstream(dir / "download_info.json") << json{
            {"Kind", "Download"},
            {"WebUrl", url_of(version)},
            {"PartFile",
             ".orvex-download/package.zip.part"}}.dump();
        if (part_from.empty())
            std::ofstream(dir / ".orvex-download/package.zip.part") << "teil";
        else
            fs::copy_file(part_from, dir / ".orvex-download/package.zip.part");
        std::ofstream(dir / "eigenes.txt") << "behalten";
        return dir;
    }

    // The installed folder holds exactly the archive's files (its manifest aside), "Orvex.exe"
    // executable, and a manifest the interface can read.
    void expect_installed(const fs::path& dir, const std::string& version) {
        tk::TempDir ref("orvex-ref-");
        tk::run_command("unzip -q '" + archive_of(version).string() + "' -d '" + ref.path.string() +
                        "'");
        fs::remove(ref.path / "orvex_manifest.json");
        std::string diff = tk::run_command("diff -r -x orvex_manifest.json '" + ref.path.string() +
                                           "' '" + dir.string() + "' 2>&1");
        EXPECT_EQ(diff, "") << dir;
        struct stat st {};
        ASSERT_EQ(::stat((dir / "Orvex.exe").c_str(), &st), 0);
        EXPECT_TRUE(st.st_mode & S_IXUSR);
        std::string manifest_text = tk::read_file(dir / "orvex_manifest.json");
        EXPECT_NE(static_cast<unsigned char>(manifest_text[0]), 0xEF) << "no byte-order mark";
        auto manifest = json::parse(manifest_text, nullptr, false);
        EXPECT_EQ(manifest["Version"], version);
        std::int64_t size = 0;
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().filename() != "orvex_manifest.json")
                size += static_cast<std::int64_t>(e.file_size());
        EXPECT_EQ(manifest["UncompressedSize"], size);
        EXPECT_FALSE(fs::exists(dir / "download_info.json"));
        EXPECT_FALSE(fs::exists(dir / ".orvex-download"));
    }

    // The product server's patch path between two versions.
    json patch_path(const std::string& from, const std::string& to) {
        return tk::http(testbed_.product_url(), "GET",
                        "/api/patch/path?fromVersion=" + from + "&toVersion=" + to)
            .json();
    }
    // A patch path of one step, in the product server's form, without asking it.
    json one_step_path(const std::string& from, const std::string& to) const {
        return {{"FromVersion", from},
                {"ToVersion", to},
                {"Steps",
                 json::array(
                     {{{"FromVersion", from}, {"ToVersion", to}, {"DownloadPath", url_of(to)}}})}};
    }
    std::string patch_text(const json& path, const fs::path& dir) const {
        return "[PATCH_PATH]_" + json{{"PatchPath", path},
                                      {"LocalInstallDir", dir.string()},
                                      {"ThreadAmount", 2},
                                      {"Token", token_}}
                                     .dump();
    }

    void install(Client& client, const std::string& version) {
        ASSERT_EQ(client.request(download_text(version))["StatusCode"], 0);
        ASSERT_EQ(client.until_completed()["HelperProcessStatus"]["ActiveProcessStatus"], 1);
    }

    std::int64_t served() {
        return tk::download_switches(testbed_.download_url(), json::object())["bytes_served"];
    }

    tk::Testbed testbed_;
    tk::TempDir root_{"orvex-helper-test-"};
    fs::path run_dir_, install_;
    std::string token_;
};

}  // namespace orvex::helper_test
