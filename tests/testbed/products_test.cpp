// The demo product and the stand-in updater as the launcher meets them: the updater served by
// the download server carries a valid signature of the test key and records its four arguments;
// the product from an archive shows whom it was started for and never keeps the token.
#include <gtest/gtest.h>
#include <signal.h>

#include "launcher_updater/signature.hpp"
#include "settings/build_settings.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
namespace tk = orvex::testkit;
using nlohmann::json;

TEST(TestbedProducts, ServedUpdaterIsSignedAndRecordsItsFourArguments) {
    tk::Testbed testbed;
    auto served =
        tk::http(testbed.download_url(), "GET", "/launcher/releases/orvex-launcher-updater.exe");
    ASSERT_EQ(served.status, 200);
    auto verified = orvex::launcher_updater::verify_signature(
        served.body, orvex::settings::text("updater_public_key"));
    EXPECT_TRUE(verified) << verified.error();
    std::string tampered = served.body;
    tampered[tampered.size() / 2] ^= 1;
    EXPECT_FALSE(orvex::launcher_updater::verify_signature(
        tampered, orvex::settings::text("updater_public_key")));

    tk::TempDir work("orvex-updater-");
    fs::path exe = work.path / "orvex-launcher-updater.exe";
    std::FILE* f = std::fopen(exe.c_str(), "wb");
    std::fwrite(served.body.data(), 1, served.body.size(), f);
    std::fclose(f);
    fs::permissions(exe, fs::perms::owner_all);
    tk::Child updater(
        {exe.string(), "/opt/orvex launcher", "http://127.0.0.1:1/new.zip", "0.2.9", "4242"});
    EXPECT_EQ(updater.wait(), 0);
    auto record = json::parse(tk::read_file(work.path / "updater-args.json"));
    EXPECT_EQ(record["Args"],
              json({"/opt/orvex launcher", "http://127.0.0.1:1/new.zip", "0.2.9", "4242"}));
}

TEST(TestbedProducts, DemoProductShowsWhomItWasStartedForAndEndsWhenTold) {
    tk::Testbed testbed;
    std::string token = tk::login(testbed.product_url(), "tester@orvex.test", "Tester-2026");
    tk::TempDir root("orvex-demo-");
    fs::path install = root.path / "1.9.3";
    tk::run_command("unzip -q '" + (tk::data_dir() / "files/orvex/1.9.3/orvex-1.9.3.zip").string() +
                    "' -d '" + install.string() + "'");
    // Started from elsewhere, as the launcher does: the product finds its folder by itself.
    tk::Child product({(install / "Orvex.exe").string(), "-userToken", token, "--headless"},
                      {{"XDG_DATA_HOME", (root.path / "data").string()}});
    auto line = product.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("Orvex 1.9.3: angemeldet als tester@orvex.test (Token gültig bis ", 0),
              0u)
        << *line;
    EXPECT_EQ(line->find(token), std::string::npos);
    std::string report = tk::read_file(root.path / "data/Orvex/last-start.json");
    auto j = json::parse(report);
    EXPECT_EQ(j["Version"], "1.9.3");
    EXPECT_EQ(j["Email"], "tester@orvex.test");
    EXPECT_EQ(j["TokenGiven"], true);
    EXPECT_EQ(report.find(token), std::string::npos);
    EXPECT_EQ(j["Pid"], product.pid());
    ::kill(product.pid(), SIGTERM);
    EXPECT_EQ(product.read_line(), "Orvex 1.9.3 beendet");
    EXPECT_EQ(product.wait(), 0);
}

// The start page frames and preview images at the video addresses the build settings name: an
// HTML page for a video and for a playlist, a real JPEG for a preview; a foreign id is refused.
TEST(TestbedProducts, VideoAddressesOfTheSettingsServePlaceholders) {
    tk::Testbed testbed;
    const std::string configured = orvex::settings::text("servers/product_production");
    auto path_of = [&](const std::string& setting, const std::string& id) {
        std::string url = orvex::settings::text(setting.c_str());
        EXPECT_EQ(url.rfind(configured, 0), 0u) << setting << " is not on the product server";
        url.replace(url.find("{id}"), 4, id);
        return url.substr(configured.size());
    };
    struct Case {
        std::string setting, id, type, shows;
    } cases[] = {
        {"servers/video_embed", "aB3_x-9", "text/html", "aB3_x-9"},
        {"servers/video_playlist_embed", "PLo7rVx2TtUq4Wn9KeLm3Zs8", "text/html",
         "PLo7rVx2TtUq4Wn9KeLm3Zs8"},
        {"servers/video_thumbnail", "aB3_x-9", "image/jpeg", "\xff\xd8\xff"},
    };
    for (const auto& c : cases) {
        auto r = tk::http(testbed.product_url(), "GET", path_of(c.setting, c.id));
        EXPECT_EQ(r.status, 200) << c.setting << ": " << r.body;
        EXPECT_EQ(r.header("content-type").rfind(c.type, 0), 0u) << c.setting;
        EXPECT_NE(r.body.find(c.shows), std::string::npos) << c.setting;
    }
    tk::TempDir dir("orvex-thumb-");
    auto jpeg = tk::http(testbed.product_url(), "GET", path_of("servers/video_thumbnail", "x"));
    std::FILE* f = std::fopen((dir.path / "t.jpg").c_str(), "wb");
    std::fwrite(jpeg.body.data(), 1, jpeg.body.size(), f);
    std::fclose(f);
    EXPECT_EQ(
        tk::run_command("identify -format '%m %w %h' '" + (dir.path / "t.jpg").string() + "'"),
        "JPEG 320 180");
    EXPECT_EQ(tk::http(testbed.product_url(), "GET", path_of("servers/video_embed", "%3Cscript%3E"))
                  .status,
              404);
}
