// Folder removal (links are removed, never followed) and opening a folder in the file manager.
#include <gio/gio.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "support/command_calls.hpp"

namespace command_test {
namespace {

const std::string os_target = "app::os_operations::os_operations";
LogMessage os_info(const std::string& t) {
    return {os_target, "INFO", t};
}

struct DeleteFixture {
    TempDir tmp;
    fs::path tree, outside;
    DeleteFixture() {
        outside = tmp.path / "outside";
        fs::create_directories(outside / "kept folder");
        write_file(outside / "kept.txt", "keep me");
        write_file(outside / "kept folder" / "inner.txt", "keep me too");
        tree = tmp.path / "Orvex 1.9.4";
        fs::create_directories(tree / "bin" / "deep" / "deeper");
        write_file(tree / "bin" / "deep" / "deeper" / "data.pak", "x");
        write_file(tree / "orvex_manifest.json", "{}");
        fs::create_directory_symlink(outside, tree / "link to folder");
        fs::create_directory_symlink(outside / "kept folder", tree / "bin" / "nested link");
        fs::create_symlink(outside / "kept.txt", tree / "link to file");
        fs::create_symlink(tmp.path / "nowhere", tree / "dangling");
        ::mkfifo((tree / "bin" / "fifo").c_str(), 0600);
        // A folder nobody may write: root may still, as it may in the launcher's tests.
        fs::create_directories(tree / "read-only");
        write_file(tree / "read-only" / "f", "x");
        fs::permissions(tree / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    }
    bool outside_intact() const {
        return fs::is_regular_file(outside / "kept.txt") &&
               fs::is_regular_file(outside / "kept folder" / "inner.txt");
    }
};

TEST(DeletePathRecursive, RemovesTheTreeAndOnlyTheLinksInIt) {
    config_home();
    DeleteFixture fx;
    FakeApp app;
    LogCursor log;
    auto r = call(app, "delete_path_recursive", {{"path", fx.tree.string()}});
    EXPECT_TRUE(r.value.is_null());
    EXPECT_FALSE(fs::exists(fs::symlink_status(fx.tree)));
    EXPECT_TRUE(fx.outside_intact());
    std::vector<LogMessage> expected = {os_info("Remove directory recursive: " + fx.tree.string()),
                                        os_info("Removing dir successfully")};
    EXPECT_EQ(log.messages(), expected);
}

TEST(DeletePathRecursive, FailuresAreLoggedAndRemoveNothing) {
    config_home();
    DeleteFixture fx;
    // Each spelling names a link of its own, which goes as a link while what it points to stays.
    // Trailing separators, "." and ".." after it make the system resolve the link: the removal
    // reads the path as written ("link/sub/.." is the link) and still takes the link alone.
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"link to outside", ""},
        {"slash link", "/"},
        {"slashes link", "//"},
        {"dot link", "/."},
        {"dot slash link", "/./"},
        {"slashes dot link", "//."},
        {"dots link", "/././/."},
        {"sub dot-dot link", "/kept folder/.."},
        {"sub dot-dot slash link", "/kept folder/../"},
    };
    std::vector<fs::path> links;
    for (const auto& [name, tail] : spellings) {
        links.push_back(fx.tmp.path / name);
        fs::create_directory_symlink(fx.outside, links.back());
    }
    // A folder before it and ".." back out: the link is still the last thing named.
    links.push_back(fx.tmp.path / "through dir link");
    fs::create_directory_symlink(fx.outside, links.back());
    // ".." after something that is no folder fails as the system would have it fail.
    fs::path kept_link = fx.tmp.path / "kept link";
    fs::create_directory_symlink(fx.outside, kept_link);
    fs::path file = fx.outside / "kept.txt";
    struct Case {
        fs::path path;
        std::string error;  // empty: success
    };
    std::vector<Case> cases = {
        {fx.tmp.path / "missing", "No such file or directory (os error 2)"},
        {file, "Not a directory (os error 20)"},
        {file.string() + "/.", "Not a directory (os error 20)"},
        {file.string() + "/..", "Not a directory (os error 20)"},
        {(fx.tmp.path / "missing").string() + "/..", "No such file or directory (os error 2)"},
        {kept_link.string() + "/no such folder/..", "No such file or directory (os error 2)"},
    };
    for (std::size_t i = 0; i < spellings.size(); ++i)
        cases.push_back({links[i].string() + spellings[i].second, ""});
    cases.push_back({(fx.tree / ".." / "through dir link").string() + "/.", ""});
    FakeApp app;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        LogCursor log;
        EXPECT_TRUE(
            call(app, "delete_path_recursive", {{"path", c.path.string()}}).value.is_null());
        std::vector<LogMessage> expected = {
            os_info("Remove directory recursive: " + c.path.string()),
            os_info(c.error.empty() ? "Removing dir successfully"
                                    : "Error while removing dir : " + c.error)};
        EXPECT_EQ(log.messages(), expected);
        EXPECT_TRUE(fx.outside_intact());
    }
    for (const auto& l : links) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(l))) << l;
    }
    EXPECT_TRUE(fs::is_symlink(kept_link));
    EXPECT_TRUE(fs::exists(fx.tree));
}

// A failure half-way stops the removal and is logged; the launcher runs as another user here so
// that a folder of root's inside the tree cannot be emptied.
TEST(DeletePathRecursive, AFailureInsideTheTreeIsLogged) {
    config_home();
    TempDir tmp;
    fs::permissions(tmp.path, fs::perms::all);
    fs::path config = tmp.path / "config", tree = tmp.path / "scenario";
    fs::create_directories(config);
    fs::create_directories(tree / "guarded");
    write_file(tree / "guarded" / "save.dat", "x");
    ASSERT_EQ(::chown(config.c_str(), 64123, 64123), 0);
    ASSERT_EQ(::chown(tree.c_str(), 64123, 64123), 0);
    auto ran = run({"setpriv", "--reuid=64123", "--regid=64123", "--clear-groups",
                    ORVEX_TEST_DRIVER, "delete", config.string(), tree.string()});
    EXPECT_TRUE(ran.exited_with(0)) << ran.status;
    std::vector<LogMessage> expected = {
        os_info("Remove directory recursive: " + tree.string()),
        os_info("Error while removing dir : Permission denied (os error 13)")};
    EXPECT_EQ(parse_log(ran.out), expected) << ran.out;
    EXPECT_TRUE(fs::exists(tree / "guarded" / "save.dat"));
}

// What stays of a tree: its paths relative to it, the tree itself as ".".
std::set<std::string> left_of(const fs::path& tree) {
    std::set<std::string> left;
    if (!fs::exists(fs::symlink_status(tree))) return left;
    left.insert(".");
    for (const auto& e : fs::recursive_directory_iterator(tree))
        left.insert(fs::relative(e.path(), tree).string());
    return left;
}

// A mount inside the tree (a bind mount of a folder of the same file system, which shares its
// device, a file mounted on a file, another file system further down) stays with what it shows;
// the rest is removed and the failure logged. In a mount namespace of its own, as root.
TEST(DeletePathRecursive, MountsInsideTheTreeStayWithWhatTheyShow) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (!run({"unshare", "--mount", "true"}).exited_with(0))
        GTEST_SKIP() << "no mount namespace of our own here";
    TempDir tmp;
    const fs::path config = tmp.path / "config", tree = tmp.path / "Orvex 1.9.4",
                   theirs = tmp.path / "theirs";
    fs::create_directories(config);
    fs::create_directories(theirs / "photos");
    write_file(theirs / "photos" / "photo.jpg", "mine");
    write_file(theirs / "notes.txt", "mine too");
    fs::create_directories(tree / "bound folder");
    fs::create_directories(tree / "bin" / "deep" / "stick");
    write_file(tree / "bin" / "notes.txt", "");
    write_file(tree / "bin" / "deep" / "data.pak", "x");
    fs::create_directories(tree / "other" / "inner");
    write_file(tree / "other" / "inner" / "e.bin", "x");
    write_file(tree / "orvex_manifest.json", "{}");
    // The namespace ends with the script: what the mounts showed is checked inside it.
    const std::string script = R"sh(mount --make-rprivate / &&
mount --bind "$1/photos" "$2/bound folder" &&
mount --bind "$1/notes.txt" "$2/bin/notes.txt" &&
mount -t tmpfs stick "$2/bin/deep/stick" &&
echo kept > "$2/bin/deep/stick/on the stick" || exit 90
"$3" delete "$4" "$2"; rc=$?
test "$(cat "$2/bin/deep/stick/on the stick")" = kept && touch "$4/stick kept"
exit $rc)sh";
    auto ran = run({"unshare", "--mount", "sh", "-c", script, "sh", theirs.string(), tree.string(),
                    ORVEX_TEST_DRIVER, config.string()});
    if (ran.exited_with(90)) GTEST_SKIP() << "cannot mount here";
    EXPECT_TRUE(ran.exited_with(0)) << ran.status;
    std::vector<LogMessage> expected = {
        os_info("Remove directory recursive: " + tree.string()),
        os_info("Error while removing dir : Device or resource busy (os error 16)")};
    EXPECT_EQ(parse_log(ran.out), expected) << ran.out;
    EXPECT_EQ(orvex::test_support::read_file(theirs / "photos" / "photo.jpg"), "mine");
    EXPECT_EQ(orvex::test_support::read_file(theirs / "notes.txt"), "mine too");
    EXPECT_TRUE(fs::exists(config / "stick kept"));
    const std::set<std::string> left = {".",        "bound folder",  "bin", "bin/notes.txt",
                                        "bin/deep", "bin/deep/stick"};
    EXPECT_EQ(left_of(tree), left);
}

// A tree deeper than the descriptors the process may hold and than a path may be long.
TEST(DeletePathRecursive, ATreeDeeperThanTheOpenFileLimitIsRemoved) {
    TempDir tmp;
    const fs::path config = tmp.path / "config", tree = tmp.path / "deep";
    fs::create_directories(config);
    fs::create_directories(tree);
    int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < 5000; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << level;
        if (level % 100 == 0) {
            int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(file, 0);
            ::close(file);
        }
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(next, 0) << level;
        ::close(fd);
        fd = next;
    }
    ::close(fd);
    auto ran = run(
        {"prlimit", "--nofile=256", ORVEX_TEST_DRIVER, "delete", config.string(), tree.string()});
    EXPECT_TRUE(ran.exited_with(0)) << ran.status;
    std::vector<LogMessage> expected = {os_info("Remove directory recursive: " + tree.string()),
                                        os_info("Removing dir successfully")};
    EXPECT_EQ(parse_log(ran.out), expected) << ran.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

// One removal by the driver in a throw-away root made from `layout` (tests/os_operations/
// throwaway_root.cpp): its log and every path left in the root afterwards. `ok` is false, with
// the reason in `log`, where no such root can be had.
struct RootRun {
    bool ok = true;
    std::vector<LogMessage> log;
    std::set<std::string> left;
};
RootRun remove_in_a_throwaway_root(const fs::path& layout, const std::string& home,
                                   const std::string& path) {
    auto ran = run({"env", "HOME=" + home, ORVEX_TEST_THROWAWAY_ROOT, layout.string(),
                    ORVEX_TEST_DRIVER, "delete", "/config", path});
    RootRun out;
    if (ran.exited_with(90)) {
        out.ok = false;
        out.log = {{"", "", ran.out}};
        return out;
    }
    EXPECT_TRUE(ran.exited_with(0)) << ran.status << ran.out;
    const std::string marker = "left in the root:\n";
    auto at = ran.out.find(marker);
    EXPECT_NE(at, std::string::npos) << ran.out;
    if (at == std::string::npos) return out;
    out.log = parse_log(ran.out.substr(0, at));
    std::istringstream lines(ran.out.substr(at + marker.size()));
    for (std::string line; std::getline(lines, line);) out.left.insert(line);
    return out;
}

// The root, the home folder and every folder above it are refused before anything is touched,
// however they are spelled, also where the home is reached through a link (the folders above the
// real home): by $HOME and by the user database. Each removal runs in a throw-away root of its
// own, as its owner, who could remove everything in it.
TEST(DeletePathRecursive, TheRootTheHomeFolderAndFoldersAboveItAreRefused) {
    TempDir tmp;
    const fs::path layout = tmp.path / "layout";
    const std::vector<std::string> homes = {"/tmp/users/anna", "/disk/users/ben",
                                            "/disk2/people/carl"};
    for (const auto& home : homes) {
        fs::create_directories(layout.string() + home + "/Documents");
        write_file(layout.string() + home + "/Documents/letter.txt", "dear");
    }
    fs::create_directories(layout / "config");
    fs::create_directories(layout / "links");
    fs::create_symlink("/disk/users", layout / "links" / "home");
    fs::create_symlink("/disk2/people", layout / "links" / "db");
    // The user database's home for the root's owner, through the other link.
    fs::create_directories(layout / "etc");
    write_file(layout / "etc" / "passwd", "root:x:0:0:root:/links/db/carl:/bin/sh\n");

    std::set<std::string> whole;
    for (const auto& e : fs::recursive_directory_iterator(layout))
        whole.insert("/" + fs::relative(e.path(), layout).string());
    whole.insert({"/config/Velmora", "/config/Velmora/orvex-launcher.log"});

    struct Case {
        std::string home;  // $HOME
        std::string path;
    };
    const std::string anna = "/tmp/users/anna", ben = "/links/home/ben";
    const std::vector<Case> refused = {
        {anna, "/"},
        {anna, "//."},
        {anna, "/tmp/.."},
        {anna, "/tmp"},
        {anna, "/tmp/users"},
        {anna, anna},
        {anna, anna + "/"},
        {anna, anna + "/Documents/.."},
        {anna, anna + "/Documents/../.."},
        // $HOME through a link: the real folders above it, and the folders as spelled.
        {ben, "/disk"},
        {ben, "/disk/users"},
        {ben, "/disk/users/ben"},
        {ben, ben},
        {ben, "/links"},
        // The user database's home through a link.
        {anna, "/disk2"},
        {anna, "/disk2/people"},
        {anna, "/disk2/people/carl"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE("HOME=" + c.home + " " + c.path);
        RootRun r = remove_in_a_throwaway_root(layout, c.home, c.path);
        if (!r.ok) GTEST_SKIP() << "no throw-away root here: " << r.log[0].text;
        std::vector<LogMessage> expected = {
            os_info("Remove directory recursive: " + c.path),
            os_info("Error while removing dir : Refusing to remove the file-system root, the "
                    "home folder or a folder above it")};
        EXPECT_EQ(r.log, expected);
        EXPECT_EQ(r.left, whole);
    }
    // Below the home folder removal goes on as before, through the link too.
    for (const Case& c :
         std::vector<Case>{{anna, anna + "/Documents"}, {ben, ben + "/Documents"}}) {
        SCOPED_TRACE("HOME=" + c.home + " " + c.path);
        RootRun r = remove_in_a_throwaway_root(layout, c.home, c.path);
        std::vector<LogMessage> expected = {os_info("Remove directory recursive: " + c.path),
                                            os_info("Removing dir successfully")};
        EXPECT_EQ(r.log, expected);
        std::set<std::string> left = whole;
        const std::string real = c.home == anna ? anna : "/disk/users/ben";
        left.erase(real + "/Documents");
        left.erase(real + "/Documents/letter.txt");
        EXPECT_EQ(r.left, left);
    }
}

// Another program at work in the tree just as the removal reaches an entry (the driver runs with a
// preloaded shim that runs it then): a folder that has become a link goes as a link and what it
// points to stays; a file that has become a folder is removed as a folder; what the other program
// removed counts as removed, also a second removal of the whole tree; a folder moved out of the
// tree while it is emptied stays where it went, and the way back up does not follow it.
TEST(DeletePathRecursive, AnotherProgramAtWorkInTheTreeIsMet) {
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    struct Case {
        const char* what;
        std::string at;  // "open:NAME" or "unlink:NAME"
        std::function<std::string(const fs::path& tree, const fs::path& outside,
                                  const fs::path& config)>
            run;
        bool second_removal = false;
        const char* moved_out = nullptr;  // what the other program moved into the outside folder
    };
    const std::vector<Case> cases = {
        {"a folder becomes a link to the outside folder", "open:becomes a link",
         [&](auto& tree, auto& outside, auto&) {
             fs::path f = tree / "saves" / "becomes a link";
             return "rmdir " + q(f) + " && ln -s " + q(outside) + " " + q(f);
         }},
        {"a file becomes a folder", "unlink:becomes a folder",
         [&](auto& tree, auto&, auto&) {
             fs::path f = tree / "saves" / "becomes a folder";
             return "rm " + q(f) + " && mkdir " + q(f) + " && touch " + q(f / "inside");
         }},
        {"a file is removed", "unlink:save.dat",
         [&](auto& tree, auto&, auto&) { return "rm " + q(tree / "saves" / "save.dat"); }},
        {"a folder is removed", "open:old saves",
         [&](auto& tree, auto&, auto&) { return "rm -r " + q(tree / "saves" / "old saves"); }},
        {"a second removal takes the whole tree", "open:deeper",
         [&](auto& tree, auto&, auto& config) {
             return std::string("'") + ORVEX_TEST_DRIVER + "' delete " + q(config / "second") +
                    " " + q(tree);
         },
         true},
        {"the folder being emptied is moved into the outside folder", "unlink:moved.txt",
         [&](auto& tree, auto& outside, auto&) {
             return "mv " + q(tree / "moving" / "autosave") + " " + q(outside / "autosave");
         },
         false, "autosave"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path config = tmp.path / "config", tree = tmp.path / "scenario",
                       outside = tmp.path / "outside";
        fs::create_directories(config / "second");
        fs::create_directories(outside / "kept folder");
        write_file(outside / "kept folder" / "kept.txt", "keep me");
        write_file(outside / "kept.txt", "keep me too");
        fs::create_directories(tree / "saves" / "becomes a link");
        write_file(tree / "saves" / "becomes a folder", "x");
        write_file(tree / "saves" / "save.dat", "x");
        fs::create_directories(tree / "saves" / "old saves");
        write_file(tree / "saves" / "old saves" / "slot.dat", "x");
        fs::create_directories(tree / "bin" / "deep" / "deeper");
        write_file(tree / "bin" / "deep" / "deeper" / "data.pak", "x");
        // The only thing in its folder: once it is gone the way leads back up at once.
        fs::create_directories(tree / "moving" / "autosave");
        write_file(tree / "moving" / "autosave" / "moved.txt", "x");
        write_file(tree / "scenario.json", "{}");
        auto ran = run({"env", std::string("LD_PRELOAD=") + ORVEX_TEST_RACE_SHIM,
                        "ORVEX_RACE_AT=" + c.at, "ORVEX_RACE_RUN=" + c.run(tree, outside, config),
                        ORVEX_TEST_DRIVER, "delete", config.string(), tree.string()});
        EXPECT_TRUE(ran.exited_with(0)) << ran.status;
        const LogMessage started = os_info("Remove directory recursive: " + tree.string()),
                         removed = os_info("Removing dir successfully");
        // The second removal runs to its end while the first waits at the entry.
        std::vector<LogMessage> expected = {started, removed};
        if (c.second_removal) expected = {started, started, removed, removed};
        // Each driver says "setup logger..." before its log lines.
        std::string lines;
        std::istringstream out(ran.out);
        for (std::string line; std::getline(out, line);)
            if (line != "setup logger...") lines += line + "\n";
        EXPECT_EQ(parse_log(lines), expected) << ran.out;
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
        std::set<std::string> kept = {".", "kept.txt", "kept folder", "kept folder/kept.txt"};
        if (c.moved_out) kept.insert(c.moved_out);
        EXPECT_EQ(left_of(outside), kept);
        EXPECT_EQ(orvex::test_support::read_file(outside / "kept folder" / "kept.txt"), "keep me");
    }
}

// A stand-in for the desktop's file manager on a private session bus: it records what it is
// asked to show.
class FakeFileManager {
  public:
    explicit FakeFileManager(const std::string& address) {
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return owned_ || failed_; });
    }
    ~FakeFileManager() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool ready() {
        std::lock_guard lock(m_);
        return owned_;
    }
    // The folders of the first ShowFolders call, waiting for it.
    std::vector<std::string> shown() {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return called_; });
        return uris_;
    }

  private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer self_ptr) {
        auto* self = static_cast<FakeFileManager*>(self_ptr);
        if (std::string(method) == "ShowFolders") {
            GVariantIter* iter = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &iter, &startup);
            std::lock_guard lock(self->m_);
            for (const gchar* uri; g_variant_iter_next(iter, "&s", &uri);)
                self->uris_.push_back(uri);
            g_variant_iter_free(iter);
            self->called_ = true;
            self->cv_.notify_all();
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    void serve(const std::string& address) {
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        loop_ = g_main_loop_new(ctx, FALSE);
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' "
            "direction='in'/></method>"
            "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' "
            "direction='in'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        bool ok = conn && node &&
                  g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1",
                                                    node->interfaces[0], &vtable, this, nullptr,
                                                    nullptr) > 0;
        if (ok) {
            GVariant* reply = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            guint32 result = 0;
            if (reply) {
                g_variant_get(reply, "(u)", &result);
                g_variant_unref(reply);
            }
            ok = result == 1;  // primary owner
        }
        {
            std::lock_guard lock(m_);
            owned_ = ok;
            failed_ = !ok;
        }
        cv_.notify_all();
        if (ok) g_main_loop_run(loop_);
        if (node) g_dbus_node_info_unref(node);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_main_context_pop_thread_default(ctx);
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    bool owned_ = false, failed_ = false, called_ = false;
    std::vector<std::string> uris_;
};

TEST(OpenDirectoryInExplorer, AsksTheFileManagerAndLogsNothing) {
    config_home();
    TempDir tmp;
    fs::path folder = tmp.path / "Orvex 1.9.4 ä";
    fs::create_directories(folder);
    // A private session bus, ended with the test.
    auto daemon = run({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                       "--address=unix:path=" + (tmp.path / "bus").string()});
    ASSERT_TRUE(daemon.exited_with(0));
    std::istringstream lines(daemon.out);
    std::string address, pid_text;
    std::getline(lines, address);
    std::getline(lines, pid_text);
    pid_t daemon_pid = std::atoi(pid_text.c_str());
    ASSERT_GT(daemon_pid, 0);
    struct EndDaemon {
        pid_t pid;
        ~EndDaemon() { ::kill(pid, SIGTERM); }
    } end_daemon{daemon_pid};
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    FakeFileManager manager(address);
    ASSERT_TRUE(manager.ready());
    FakeApp app;
    LogCursor log;
    EXPECT_TRUE(
        call(app, "open_directory_in_explorer", {{"path", folder.string()}}).value.is_null());
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    EXPECT_EQ(manager.shown(), std::vector<std::string>{uri});
    g_free(uri);
    // Let the reply arrive (or the call time out): with the file manager answering, no fallback
    // starts and nothing is logged.
    g_main_context_iteration(nullptr, TRUE);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(log.raw(), "");
}

// Without a session bus the file manager is not asked: asking would have the bus library start a
// bus daemon of its own (dbus-launch) and wait for it on the event-loop thread.
TEST(OpenDirectoryInExplorer, WithoutASessionBusNoBusIsStarted) {
    TempDir tmp;
    fs::create_directories(tmp.path / "bin");
    fs::create_directories(tmp.path / "run");
    fs::path marker = tmp.path / "dbus-launch ran";
    write_file(tmp.path / "bin" / "dbus-launch",
               "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    fs::permissions(tmp.path / "bin" / "dbus-launch", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    auto ran = run({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY=:0",
                    "PATH=" + (tmp.path / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                    "XDG_RUNTIME_DIR=" + (tmp.path / "run").string(),
                    "XDG_CONFIG_HOME=" + (tmp.path / "config").string(), ORVEX_TEST_DRIVER,
                    "explore", tmp.path.string()});
    EXPECT_TRUE(ran.exited_with(0)) << ran.status;
    EXPECT_FALSE(fs::exists(marker)) << "a bus daemon was started";
}

}  // namespace
}  // namespace command_test
