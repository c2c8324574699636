// The emit step: one trailing line feed cut, the log line, the shell's failure logged.
#include <gtest/gtest.h>

#include <stdexcept>

#include "bridge_fixture.hpp"

namespace orvex::bridge_test {
namespace {

TEST(SendToFrontend, CutsOneTrailingLineFeedAndLogsTheEvent) {
    struct Case {
        std::string payload;
        std::string emitted;
    };
    // At most one trailing line feed is cut: "{}\n\n" keeps one, "{}\r\n" keeps its "\r", and
    // other surrounding whitespace stays.
    const Case cases[] = {
        {"{}\n", "{}"}, {"{}\n\n", "{}\n"}, {"{}\r\n", "{}\r"},
        {"", ""},       {"\n", ""},         {" {} \t", " {} \t"},
    };
    FakeApp app;
    LogReader log;
    std::size_t n = 0;
    for (const auto& c : cases) {
        orvex::web_helper_com::send_to_frontend(c.payload, orvex::events::channel_to_frontend, app);
        // Each case emits one more event, so index n picks the event for this case.
        auto got = app.wait_event(n++);
        EXPECT_EQ(got.event, "channelToFrontend");
        EXPECT_EQ(got.payload, c.emitted) << nlohmann::json(c.payload).dump();
    }
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    // The first send's log line comes before its emit result line.
    EXPECT_NE(lines[0].find("[app::web_helper_com::web_helper_com][INFO] send via "
                            "channelToFrontend-channel to fronted: {}"),
              std::string::npos);
    // The logged payload is the cut one, so the line ends in "{}" and not in a line feed.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "{}");
    EXPECT_NE(lines[1].find("[app::web_helper_com::web_helper_com][INFO] Emit_all succeeded"),
              std::string::npos);
}

// Every emit fails with "window gone", so the shell's failure reaches send_to_frontend.
class FailingApp : public FakeApp {
  public:
    orvex::Status emit(orvex::events::Event, const nlohmann::json&) override {
        return orvex::unexpected(std::string("window gone"));
    }
};

TEST(SendToFrontend, FailedEmitIsLoggedAndDropped) {
    FailingApp app;
    LogReader log;
    orvex::web_helper_com::send_to_frontend("[HELPER_READY]", orvex::events::helper_ready_channel,
                                            app);
    // The failure text from emit appears once in the log, and the send does not throw.
    EXPECT_EQ(log.count("[app::web_helper_com::web_helper_com][INFO] Emit_all failed due to: "
                        "window gone"),
              1u);
    EXPECT_EQ(log.count("Emit_all succeeded"), 0u);
}

}  // namespace
}  // namespace orvex::bridge_test
