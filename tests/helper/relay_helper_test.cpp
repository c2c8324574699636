// The launcher's real relay connection (start-up loop, pipe client, one read per request) with
// the real web helper against the testbed: the two ends speak the same framing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "protocol/events.hpp"
#include "protocol/helper.hpp"
#include "testkit.hpp"
#include "utils/runtime.hpp"
#include "web_helper_com/web_helper_com.hpp"

namespace fs = std::filesystem;
namespace tk = orvex::testkit;
namespace ev = orvex::events;
namespace hp = orvex::helper_protocol;
using nlohmann::json;

namespace {
// The next event the relay put for the interface; none within the guard time.
std::optional<orvex::web_helper_com::FrontendEvent> next_event(
    orvex::web_helper_com::BridgeChannels& ch) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (auto e = ch.frontend_event_rx.try_receive()) return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

json reply_to(orvex::web_helper_com::BridgeChannels& ch, const std::string& request) {
    EXPECT_EQ(ch.process_input_tx.try_send(request), orvex::web_helper_com::SendStatus::sent);
    auto e = next_event(ch);
    EXPECT_TRUE(e);
    if (!e) return json::object();
    EXPECT_EQ(e->name, ev::channel_to_frontend) << e->payload;
    auto j = json::parse(e->payload, nullptr, false);
    EXPECT_TRUE(j.is_object()) << e->payload;
    return j.is_object() ? j : json::object();
}
}  // namespace

TEST(RelayWithRealHelper, StartsTheHelperRelaysADownloadAndStops) {
    tk::Testbed testbed;
    tk::TempDir root("orvex-relay-helper-");
    fs::create_directories(root.path / "run");
    fs::permissions(root.path / "run", fs::perms::owner_all);
    // The relay and the helper it starts find the pipe through the same environment.
    ::setenv("XDG_RUNTIME_DIR", (root.path / "run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root.path / "config").c_str(), 1);
    // The launcher starts the helper without arguments; this one must know the test's port.
    fs::path start = root.path / "VelmoraWebHelper.exe";
    std::ofstream(start) << "#!/bin/sh\nexec '" << ORVEX_HELPER_BIN << "' --download-server '"
                         << testbed.download_url() << "'\n";
    fs::permissions(start, fs::perms::owner_all);
    std::string token = tk::login(testbed.product_url(), "tester@orvex.test", "Tester-2026");

    auto ch = orvex::web_helper_com::make_bridge_channels();
    boost::asio::co_spawn(orvex::utils::runtime(),
                          orvex::web_helper_com::startup_channel_loop(
                              ch.startup_rx, ch.process_input_rx, ch.frontend_event_tx, start),
                          boost::asio::detached);
    ASSERT_EQ(ch.startup_tx.try_send("start-request"), orvex::web_helper_com::SendStatus::sent);
    auto ready = next_event(ch);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->name, ev::helper_ready_channel);
    EXPECT_EQ(ready->payload, hp::helper_ready);

    fs::path dir = root.path / "install" / "1.9.3";
    auto accepted = reply_to(
        ch, "[DOWNLOAD]_" +
                json{{"WebUrl", testbed.download_url() + "/files/orvex/1.9.3/orvex-1.9.3.zip"},
                     {"Token", token},
                     {"ThreadAmount", 4},
                     {"Version", "1.9.3"},
                     {"LocalInstallDir", dir.string()}}
                    .dump());
    EXPECT_EQ(accepted["StatusCode"], 0);
    json status = json::object();
    for (int i = 0; i < 3000 && !status.value("ProcessCompleted", false); ++i) {
        status = reply_to(ch, "[UPDATE]").value("HelperProcessStatus", json::object());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status["ActiveProcessStatus"], 1);
    EXPECT_EQ(json::parse(tk::read_file(dir / "orvex_manifest.json"))["Version"], "1.9.3");

    // The interface stops the helper once the process completed: the relay closes the pipe and
    // the helper leaves with it.
    ASSERT_EQ(ch.process_input_tx.try_send("[STOP_HELPER_PROCESS]"),
              orvex::web_helper_com::SendStatus::sent);
    auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists(root.path / "run/orvex-pipe") && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(root.path / "run/orvex-pipe"));
}
