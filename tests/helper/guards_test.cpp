// The helper against a plain web server as the download server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "helper_fixture.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
namespace tk = orvex::testkit;
using nlohmann::json;
using namespace orvex::helper_test;

namespace {
std::string download_request(const std::string& url, const std::string& token, const fs::path& dir,
                             const std::string& version = {}) {
    json body = {{"WebUrl", url}, {"Token", token}, {"ThreadAmount", 4}};
    if (!version.empty()) body["Version"] = version;
    body["LocalInstallDir"] = dir.string();
    return "[DOWNLOAD]_" + body.dump();
}
}  // namespace

TEST_F(HelperTest, APlainWebServerWithoutChecksumsServesAWholeDownload) {
    // No ranges, no ETag, no ".sha256" files: the checksum request gets the server's HTML 404
    // page, which is longer than any checksum.
    tk::TempDir site("orvex-plain-site");
    fs::create_directories(site.path() / "files/orvex/1.9.3");
    fs::copy_file(archive_of("1.9.3"), site.path() / "files/orvex/1.9.3/orvex-1.9.3.zip");
    tk::Child server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                      "--directory", site.path().string()});
    std::string base;
    while (auto line = server.read_line()) {
        auto at = line->find(" port ");
        if (at == std::string::npos) continue;
        base = "http://127.0.0.1:" + std::to_string(std::atoi(line->c_str() + at + 6));
        break;
    }
    ASSERT_FALSE(base.empty()) << "python3 -m http.server did not start";
    ASSERT_GT(tk::http(base, "GET", "/files/orvex/1.9.3/orvex-1.9.3.zip.sha256").body.size(), 256u);

    auto helper = start_helper({}, base);
    auto client = connect();
    const std::string url = base + "/files/orvex/1.9.3/orvex-1.9.3.zip";
    ASSERT_EQ(
        client->request(download_request(url, token_, install_ / "1.9.3", "1.9.3"))["StatusCode"],
        0);
    auto end = client->until_completed();
    EXPECT_EQ(end["HelperProcessStatus"]["ActiveProcessStatus"], 1) << end.dump();
    expect_installed(install_ / "1.9.3", "1.9.3");
}
