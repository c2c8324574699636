// The shell's rules that need no window: the resource-path rule, command-line matches, content
// types, the bridge's path operations and its folder listing, and the operation tables against
// the bridge script.
#include "shell/without_gtk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <regex>
#include <set>

#include "shell/operation_rows.hpp"
#include "shell/shell.hpp"
#include "shell/window_operation_list.hpp"
#include "support/files.hpp"

// Text of the page's bridge script; the last test collects from it the operation names that its
// wrappers pass to op().
extern const char* const orvex_bridge_js;

namespace shell = orvex::shell;
using shell::detail::cli_matches;

TEST(ShellOps, ResourcePathRule) {
    // Each ".." becomes "_up_" instead of cancelling a segment. So "a/../b" keeps "a", and
    // "../../a" stays two levels under the base. Absolute paths and drive paths with a slash go
    // under "_root_", while "C:x.dll", which has no slash, lands directly under the base.
    const std::pair<const char*, const char*> cases[] = {
        {"../rsc/web_helper/win-x64/VelmoraWebHelper.exe",
         "/opt/o/_up_/rsc/web_helper/win-x64/VelmoraWebHelper.exe"},
        {"../../a", "/opt/o/_up_/_up_/a"},
        {"./a/./b", "/opt/o/a/b"},
        {"/etc/passwd", "/opt/o/_root_/etc/passwd"},
        {"C:/Windows/x.dll", "/opt/o/_root_/Windows/x.dll"},
        {"C:x.dll", "/opt/o/x.dll"},
        {"a/../b", "/opt/o/a/_up_/b"},
    };
    for (const auto& [rel, want] : cases) {
        EXPECT_EQ(shell::resolve_resource("/opt/o", rel).string(), want) << rel;
    }
}

TEST(ShellOps, CommandLineMatchesNeverFail) {
    const std::vector<shell::CliSwitch> switches = {{"skipUpdate", "s"}};
    // Each case pairs arguments with the expected value and occurrence count. Matching is exact
    // and case-sensitive. "--skipUpdate=1" and the bundled "-sx" do not count, an unknown option
    // and its value are skipped, and nothing after "--" is read as a switch.
    const std::pair<std::vector<std::string>, std::pair<bool, int>> cases[] = {
        {{}, {false, 0}},
        {{"--skipUpdate"}, {true, 1}},
        {{"-s"}, {true, 1}},
        {{"-s", "--skipUpdate"}, {true, 2}},
        {{"--skipupdate", "-S", "--skipUpdate=1", "-sx"}, {false, 0}},
        {{"--unknown", "value", "-s"}, {true, 1}},
        {{"--", "-s"}, {false, 0}},
    };
    for (const auto& [args, want] : cases) {
        auto m = cli_matches(switches, args);
        EXPECT_EQ(m["args"]["skipUpdate"]["value"], want.first) << m.dump();
        EXPECT_EQ(m["args"]["skipUpdate"]["occurrences"], want.second) << m.dump();
        EXPECT_TRUE(m["subcommand"].is_null());
    }
    // Every "--automation" is removed, wherever it stands. The second call returns false because
    // none is left.
    std::vector<std::string> args = {"--automation", "-s", "--automation"};
    EXPECT_TRUE(shell::detail::consume_automation(args));
    EXPECT_EQ(args, std::vector<std::string>{"-s"});
    EXPECT_FALSE(shell::detail::consume_automation(args));
}

TEST(ShellOps, ContentTypeByExtension) {
    // The extension match ignores case, as "CSS" shows. Only a dot in the last component counts,
    // so "/a.dir/noext" falls back to octet-stream, and text types carry the UTF-8 charset.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index.725ba7ac.js", "text/javascript; charset=utf-8"},
        {"/assets/index.7860b2df.CSS", "text/css; charset=utf-8"},
        {"/assets/orvex.d6dd9089.png", "image/png"},
        {"/favicon.svg", "image/svg+xml"},
        {"/a.dir/noext", "application/octet-stream"},
        {"/", "application/octet-stream"},
    };
    for (const auto& [path, want] : cases)
        EXPECT_EQ(shell::detail::content_type_for(path), want) << path;
}

TEST(ShellOps, PathJoinAndExtension) {
    using shell::detail::path_extname;
    using shell::detail::path_join;
    // Repeated slashes collapse and ".." cancels the segment before it. A ".." with nothing left
    // to cancel is kept, as in "a/../.." giving "../b", and joining only empty parts gives ".".
    EXPECT_EQ(path_join({"/data", "Orvex", "SaveData", "1.X"}), "/data/Orvex/SaveData/1.X");
    EXPECT_EQ(path_join({"/a/", "/b"}), "/a/b");
    EXPECT_EQ(path_join({"a", "..", "..", "b"}), "../b");
    EXPECT_EQ(path_join({"", ""}), ".");
    // The result has no dot. "a." yields an empty string while having no extension yields nullopt,
    // and neither a leading dot nor a dot in a folder name counts.
    EXPECT_EQ(path_extname("/x/scenario.orvex"), "orvex");
    EXPECT_EQ(path_extname("/x/a.tar.gz"), "gz");
    EXPECT_EQ(path_extname("/x/a."), "");
    EXPECT_EQ(path_extname("/x/.hidden"), std::nullopt);
    EXPECT_EQ(path_extname("/x.d/plain"), std::nullopt);
}

// Real folders with real links: a loop, and a link to a large tree.
TEST(ShellOps, ReadDirNeverListsThroughLinks) {
    namespace fs = std::filesystem;
    using shell::detail::fs_read_dir;
    orvex::test_support::TempDir tmp("orvex-shell-");
    const fs::path root = tmp.path / "root";
    fs::create_directories(root / "sub" / "deeper");
    orvex::test_support::write_file(root / "sub" / "deeper" / "b.txt", "b");
    fs::create_directories(tmp.path / "large" / "x" / "y");
    orvex::test_support::write_file(tmp.path / "large" / "x" / "y" / "z.txt", "z");
    // "loop" points back at root itself, so following it would recurse without end. "large" leads
    // out of the listed tree.
    fs::create_directory_symlink(".", root / "loop");
    fs::create_directory_symlink(tmp.path / "large", root / "large");
    fs::create_directory_symlink(tmp.path / "large", tmp.path / "link-to-large");

    auto deep = fs_read_dir(root.string(), true);
    ASSERT_TRUE(deep) << deep.error();
    // The three entries are sub, loop and large; the links must not add anything from their
    // targets.
    ASSERT_EQ(deep->size(), 3u);
    for (const auto& entry : *deep) {
        const std::string name = entry["name"];
        if (name == "sub") {
            // An ordinary folder has no isSymlink key at all, rather than a false one.
            EXPECT_FALSE(entry.contains("isSymlink"));
            EXPECT_EQ(entry["children"][0]["children"][0]["name"], "b.txt");
        } else {
            EXPECT_EQ(entry["isSymlink"], true) << name;
            EXPECT_EQ(entry["children"], nlohmann::json::array()) << name;
        }
    }

    // A recursive listing that starts at a link does not follow it; a flat one does.
    auto through = fs_read_dir((tmp.path / "link-to-large").string(), true);
    // The recursive listing refuses a starting path that is itself a link, with the message
    // checked below.
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error(),
              "failed to read directory at path: " + (tmp.path / "link-to-large").string() +
                  " with error: a symbolic link, not followed by a recursive listing");
    auto flat = fs_read_dir((tmp.path / "link-to-large").string(), false);
    ASSERT_TRUE(flat) << flat.error();
    // The flat listing reads through the link, and the entry's path keeps the link's name instead
    // of the resolved target.
    EXPECT_EQ(*flat, (nlohmann::json::array({{{"path", (tmp.path / "link-to-large" / "x").string()},
                                              {"name", "x"},
                                              {"children", nlohmann::json::array()}}})));
}

TEST(ShellOps, ReadFileTakesRegularFilesOnlyAndNeverWaits) {
    namespace fs = std::filesystem;
    orvex::test_support::TempDir tmp("orvex-shell-");
    orvex::test_support::write_file(tmp.path / "manifest.json", "{}");
    fs::create_directory(tmp.path / "folder");
    // Opening a FIFO for reading blocks until a writer appears, so a reader that opened it first
    // would hang here.
    ASSERT_EQ(::mkfifo((tmp.path / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", tmp.path / "device");
    // A link to a regular file is accepted and read like the file.
    fs::create_symlink(tmp.path / "manifest.json", tmp.path / "link");
    struct Case {
        const char* name;
        std::optional<std::string> text;  // what is read, or none: the error's reason
        std::string reason;
    };
    const Case cases[] = {
        {"manifest.json", "{}", ""},
        {"link", "{}", ""},  // the file the user's link names
        {"folder", std::nullopt, "Is a directory (os error 21)"},
        {"fifo", std::nullopt, "not a regular file"},
        {"device", std::nullopt, "not a regular file"},
    };
    for (const auto& c : cases) {
        const std::string path = (tmp.path / c.name).string();
        // Both readers run every case. Only the text reader's content is compared, because the
        // other returns base64.
        for (auto read : {shell::detail::fs_read_text, shell::detail::fs_read_binary_base64}) {
            // Running the read on another thread lets a blocking open be detected within five
            // seconds instead of hanging the test.
            auto pending = std::async(std::launch::async, read, path);
            if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                ADD_FAILURE() << c.name << ": the read waits";
                // Let the waiting open go (a writer comes and leaves) so the test can end.
                int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
            auto r = pending.get();
            if (c.text) {
                ASSERT_TRUE(r) << c.name << ": " << r.error();
                if (read == shell::detail::fs_read_text) {
                    EXPECT_EQ(*r, *c.text) << c.name;
                }
            } else {
                ASSERT_FALSE(r) << c.name;
                EXPECT_EQ(r.error(),
                          "failed to read file at path: " + path + " with error: " + c.reason);
            }
        }
    }
}

// The operation tables and the page's wrappers name each operation twice: a wrapper whose row is
// missing or misspelt rejects with "unknown shell operation" only when a page calls it.
TEST(ShellOps, EveryWrapperOfTheBridgeScriptHasItsOperationAndEveryOperationItsWrapper) {
    std::set<std::string> wrapped;
    const std::string script = orvex_bridge_js;
    // This captures the first single-quoted argument of each op( call. The \b keeps words ending
    // in "op", such as "loop(", from matching.
    const std::regex call(R"(\bop\('([^']+)')");
    for (std::sregex_iterator it(script.begin(), script.end(), call), end; it != end; ++it)
        wrapped.insert((*it)[1].str());
    // The window wrappers are built of the list the shell fills in for this placeholder.
    ASSERT_NE(script.find("const WINDOW_OPERATIONS = __ORVEX_WINDOW_OPERATIONS__;"),
              std::string::npos);
    // Window operations have no literal op() calls in the script, so their names come from this
    // JSON list with a "window." prefix.
    for (const auto& o : nlohmann::json::parse(shell::impl::window_operation_list))
        wrapped.insert("window." + o.at("name").get<std::string>());
    std::set<std::string> rows;
    for (auto table : {shell::impl::window_operations(), shell::impl::shell_operations()}) {
        for (const auto& op : table) {
            // A false second member means the name already appeared in either table.
            EXPECT_TRUE(rows.insert(std::string(op.name)).second) << "two rows for " << op.name;
            EXPECT_NE(op.run, nullptr) << op.name;
        }
    }
    // Comparing the whole sets checks both directions at once: every wrapper has a row and every
    // row has a wrapper.
    EXPECT_EQ(wrapped, rows);
    // This guards against both sets being empty, which would let the equality above pass
    // trivially.
    EXPECT_GT(rows.size(), 20u);
}
