// The two command rows reach the commands with their arguments in table order and the calling
// window.
#include <gtest/gtest.h>

#include "main/command_table.hpp"
#include "support.hpp"

namespace ziptest {
namespace {

// Dispatches one command with a fresh responder and expects it settled exactly once without error;
// an unsettled call yields the string "unsettled", so the caller's comparison with null fails
// visibly.
nlohmann::json call(FakeApp& app, const std::string& cmd, nlohmann::json args,
                    const std::string& window) {
    auto r = std::make_shared<RecordingResponder>();
    orvex::main::dispatch_command(app, {cmd, std::move(args), window, r});
    EXPECT_FALSE(r->error) << *r->error;
    EXPECT_EQ(r->count(), 1);
    return r->settled() ? r->value : nlohmann::json("unsettled");
}

TEST(CommandRows, ZipAndUnzipRowsCallTheCommands) {
    TempDir dir;
    fs::create_directories(dir / "Lage" / "ScenarioSaveData");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "root" / "Lage");
    write_file(dir / "Lage" / "Lage.json", "scenario");
    write_file(dir / "Lage" / "ScenarioSaveData" / "a.sav", "save");
    FakeApp app;
    EXPECT_EQ(call(app, "zip_directory",
                   {{"filePath", (dir / "Lage").string()},
                    {"scenarioFileName", "Lage.json"},
                    {"target", (dir / "out").string()},
                    {"withSaveData", true},
                    {"scenarioName", "Export"}},
                   "main"),
              nullptr);
    // The archive lands in the target folder under scenarioName plus ".orvex", not under the
    // folder's own name.
    fs::path archive = dir / "out" / "Export.orvex";
    // Entries are named relative to filePath, save data keeping its ScenarioSaveData/ prefix.
    EXPECT_EQ(python_names(archive),
              (std::vector<std::string>{"Lage.json", "ScenarioSaveData/a.sav"}));

    nlohmann::json unzip = {
        {"source", archive.string()}, {"target", (dir / "root").string()}, {"replace", false}};
    // An existing scenario file at the destination makes the non-replacing unzip emit one event to
    // the calling window with source and target.
    write_file(dir / "root" / "Lage" / "Lage.json", "old");
    EXPECT_EQ(call(app, "unzip_directory", unzip, "splashscreen"), nullptr);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].window, "splashscreen");
    EXPECT_EQ(app.events[0].payload,
              nlohmann::json({{"source", archive.string()}, {"target", (dir / "root").string()}}));

    // Replacing overwrites "old" with "scenario" and emits nothing, so the event count stays at
    // one.
    unzip["replace"] = true;
    EXPECT_EQ(call(app, "unzip_directory", unzip, "main"), nullptr);
    EXPECT_EQ(app.events.size(), 1u);
    EXPECT_EQ(read_file(dir / "root" / "Lage" / "Lage.json"), "scenario");
    EXPECT_EQ(read_file(dir / "root" / "Lage" / "ScenarioSaveData" / "a.sav"), "save");
}

}  // namespace
}  // namespace ziptest
