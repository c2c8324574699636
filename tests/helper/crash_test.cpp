// The helper killed right before each call that changes the file system, one trial per call, in
// a download's finish, a cancel, deletes with their background removal, a patch and the sweep of
// leftovers; then a fresh helper takes each next action the launcher may send. Every trial must
// end the same: the user's files unchanged, no helper folder or mark left, the folder takes a
// download, an installation equal to its archive, the old version whole until a patch ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "helper_fixture.hpp"
#include "testkit.hpp"

namespace {
namespace fs = std::filesystem;
namespace tk = orvex::testkit;
using nlohmann::json;
using orvex::helper_test::connect_to;
using orvex::helper_test::eventually;

constexpr const char* kUserFile = "notizen.txt";
constexpr const char* kUserText = "meine Notizen";
// A user's own folder whose name looks like one of the helper's.
constexpr const char* kUserDotDir = ".1.9.4.patching-backup";
constexpr const char* kMark = ".orvex-helper-leftover";

// The launcher's side of the pipe, for a helper that may be killed under it: no reply is none.
class Pipe {
  public:
    explicit Pipe(const fs::path& socket) {
        eventually([&] { return (fd_ = connect_to(socket)) >= 0; }, std::chrono::seconds(20));
    }
    ~Pipe() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    json request(const std::string& text) {
        if (fd_ < 0) return json();
        std::string line = text + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
            return json();
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return json();
        char buf[2048];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return json();
        return json::parse(std::string(buf, std::size_t(n)), nullptr, false);
    }
    // Polls "[UPDATE]" until the process ends or the helper is gone; the last status.
    json until_completed() {
        json last;
        eventually([&] {
            last = request("[UPDATE]");
            return !last.is_object() ||
                   last["HelperProcessStatus"].value("ProcessCompleted", false);
        });
        return last;
    }
    json until_bytes_written() {
        json last;
        eventually([&] {
            last = request("[UPDATE]");
            return !last.is_object() || last["HelperProcessStatus"].value("BytesWritten", 0) > 0;
        });
        return last;
    }

  private:
    int fd_ = -1;
};

// What every trial shares: the servers, a token and the unpacked archives to compare with.
struct Shared {
    tk::Testbed fast;
    tk::Testbed slow;  // throttled per connection, for a download that is still running
    std::string token;
    tk::TempDir refs{"orvex-crash-ref-"};
    tk::TempDir templates{"orvex-crash-templates-"};
    json patch_path;

    Shared() {
        token = tk::login(fast.product_url(), "tester@orvex.test", "Tester-2026");
        // A download of about a second: still running when it is paused or cancelled.
        tk::download_switches(slow.download_url(), {{"throttle", 400000}});
        for (std::string v : {"1.9.3", "1.9.4"}) {
            tk::run_command("unzip -q '" + archive_of(v).string() + "' -d '" +
                            (refs.path / v).string() + "'");
            fs::remove(refs.path / v / "orvex_manifest.json");
        }
        patch_path =
            tk::http(fast.product_url(), "GET", "/api/patch/path?fromVersion=1.9.3&toVersion=1.9.4")
                .json();
    }
    static fs::path archive_of(const std::string& v) {
        return tk::data_dir() / "files/orvex" / v / ("orvex-" + v + ".zip");
    }
    std::string url_of(const tk::Testbed& bed, const std::string& v) const {
        return bed.download_url() + "/files/orvex/" + v + "/orvex-" + v + ".zip";
    }
};

Shared* shared = nullptr;

// One trial's own folders and helpers.
class Trial {
  public:
    explicit Trial(bool slow = false) : bed_(slow ? &shared->slow : &shared->fast) {
        fs::create_directories(run());
        fs::permissions(run(), fs::perms::owner_all);
        fs::create_directories(root_.path / "config");
        fs::create_directories(install() / kUserDotDir);
        std::ofstream(install() / kUserFile) << kUserText;
        std::ofstream(install() / kUserDotDir / kUserFile) << kUserText;
    }
    fs::path run() const { return root_.path / "run"; }
    fs::path install() const { return root_.path / "install"; }
    fs::path state() const { return root_.path / "config/Velmora"; }
    fs::path dir(const std::string& v = "1.9.3") const { return install() / v; }
    fs::path trace() const { return root_.path / "trace"; }
    fs::path arm() const { return root_.path / "arm"; }

    // A helper; with `crash_at` above 0 it is killed right before that call (0: counted only,
    // into trace()). `armed`: counting starts once arm() exists.
    tk::Child helper(long crash_at = -1, bool armed = false) const {
        std::map<std::string, std::string> env{
            {"XDG_RUNTIME_DIR", run().string()},
            {"XDG_CONFIG_HOME", (root_.path / "config").string()}};
        if (crash_at >= 0) {
            env["LD_PRELOAD"] = ORVEX_CRASH_AT_LIB;
            env["ORVEX_CRASH_ROOTS"] = install().string() + ":" + state().string();
            env["ORVEX_CRASH_AT"] = std::to_string(crash_at);
            if (crash_at == 0) env["ORVEX_CRASH_TRACE"] = trace().string();
            if (armed) env["ORVEX_CRASH_ARM"] = arm().string();
        }
        return tk::Child({ORVEX_HELPER_BIN, "--download-server", bed_->download_url()}, env);
    }
    Pipe pipe() const { return Pipe(run() / "orvex-pipe"); }

    std::string download(const std::string& v = "1.9.3") const {
        return "[DOWNLOAD]_" + json{{"WebUrl", shared->url_of(*bed_, v)},
                                    {"Token", shared->token},
                                    {"ThreadAmount", 2},
                                    {"Version", v},
                                    {"LocalInstallDir", dir(v).string()}}
                                   .dump();
    }
    std::string continue_text(const std::string& v = "1.9.3") const {
        return "[CONTINUE]_" + json{{"Token", shared->token},
                                    {"LocalInstallDir", dir(v).string()},
                                    {"ThreadAmount", 2}}
                                   .dump();
    }
    std::string delete_text(const std::string& v = "1.9.3") const {
        return "[DELETE]_" + json{{"LocalInstallDir", dir(v).string()}}.dump();
    }
    std::string patch_text() const {
        return "[PATCH_PATH]_" + json{{"PatchPath", shared->patch_path},
                                      {"LocalInstallDir", dir("1.9.3").string()},
                                      {"ThreadAmount", 2},
                                      {"Token", shared->token}}
                                     .dump();
    }

    // Takes in a folder that an earlier helper left (an installation, a paused download).
    void put(const std::string& name) const {
        tk::run_command("cp -a '" + (shared->templates.path / name).string() + "' '" +
                        dir().string() + "'");
    }

    // What differs from an installation of `v` (empty when it is one); the user's file may lie
    // beside it.
    std::string installed_diff(const std::string& v) const {
        std::string diff =
            tk::run_command("diff -r -x orvex_manifest.json -x " + std::string(kUserFile) + " '" +
                            (shared->refs.path / v).string() + "' '" + dir(v).string() + "' 2>&1");
        auto manifest = json::parse(tk::read_file(dir(v) / "orvex_manifest.json"), nullptr, false);
        if (!manifest.is_object() || manifest.value("Version", "") != v)
            diff += "no manifest of " + v + "; ";
        return diff;
    }
    bool installed(const std::string& v) const {
        return fs::exists(dir(v) / "orvex_manifest.json");
    }

    // The invariants once the next action has ended and its helper has exited; empty when all
    // hold.
    std::string broken(bool user_file_inside) const {
        std::string why;
        if (tk::read_file(install() / kUserFile) != kUserText ||
            tk::read_file(install() / kUserDotDir / kUserFile) != kUserText)
            why += "a user's file changed; ";
        for (const auto& e : fs::recursive_directory_iterator(install())) {
            const std::string name = e.path().filename().string();
            if (name == kMark) why += "mark left: " + e.path().string() + "; ";
            if (e.path().parent_path() == install() && name[0] == '.' && name != kUserDotDir)
                why += "folder left: " + name + "; ";
            if (name == "download_info.json" || name == ".orvex-download")
                why += "download files left: " + e.path().string() + "; ";
        }
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(state() / "helper-state", ec))
            why += "intent record left: " + e.path().filename().string() + "; ";
        if (user_file_inside && tk::read_file(dir() / kUserFile) != kUserText)
            why += "the user's file in the download folder changed; ";
        for (std::string v : {"1.9.3", "1.9.4"})
            if (installed(v))
                if (auto d = installed_diff(v); !d.empty()) why += v + " differs: " + d + "; ";
        return why;
    }

  private:
    const tk::Testbed* bed_;
    tk::TempDir root_{"orvex-crash-"};
};

// What a helper under the shim does in one scenario (its pipe and trial given).
using Script = std::function<void(Trial&, Pipe&)>;
// The next action of the fresh helper, given whether the launcher found a paused download there
// (its info file) before the helper started; false when it does not apply to what was left.
using NextAction = std::function<bool(Trial&, Pipe&, bool paused)>;

struct Scenario {
    std::string name;
    std::function<void(Trial&)> prepare;  // before the helper under the shim starts
    Script script;
    std::vector<std::pair<std::string, NextAction>> next;
    bool armed = false;  // counting starts with the script's own arm (a cancel)
    bool slow = false;   // every helper of the trial fetches from the throttled server
    bool user_file_inside = false;
    bool patch = false;
    // A rename of a path with this end that the script must reach (else it tests nothing).
    const char* must_rename = nullptr;
};

// Runs one helper through `script` with the shim; its exit code.
int run_script(Trial& t, const Scenario& s, long crash_at) {
    auto helper = t.helper(crash_at, s.armed);
    {
        Pipe pipe = t.pipe();
        s.script(t, pipe);
    }
    return helper.wait();
}

// The interface's cancel: while a download is paused (its info file there) a delete of its
// folder, else "[CANCEL]".
bool interface_cancel(Trial& t, Pipe& p, bool paused) {
    if (paused) {
        p.request(t.delete_text());
    } else {
        p.request("[CANCEL]");
    }
    return true;
}
bool continue_download(Trial& t, Pipe& p, bool paused) {
    if (!paused) return false;
    p.request(t.continue_text());
    p.until_completed();
    return true;
}
bool download_again(Trial& t, Pipe& p, bool) {
    if (p.request(t.download())["StatusCode"] == 0) p.until_completed();
    return true;
}
bool delete_it(Trial& t, Pipe& p, bool) {
    p.request(t.delete_text());
    return true;
}
bool patch_again(Trial& t, Pipe& p, bool) {
    if (!t.installed("1.9.3") || fs::exists(t.dir("1.9.4"))) return false;
    p.request(t.patch_text());
    p.until_completed();
    return true;
}

// The first line of the trace whose call matches and whose path ends in `tail` (or holds it,
// with `inside`); its number, or 0.
long trace_point(const Trial& t, const std::string& call, const std::string& tail, bool inside) {
    std::istringstream lines(tk::read_file(t.trace()));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream parts(line);
        long n;
        std::string c, path;
        parts >> n >> c >> path;
        if (c == call && (inside ? path.find(tail) != std::string::npos : path.ends_with(tail)))
            return n;
    }
    return 0;
}

// A leftover made as a killed helper makes it: `source` killed `after` calls past the trace point
// of `call` on `part` (see trace_point).
std::function<void(Trial&)> leftover_of(const Scenario* source, std::string call, std::string part,
                                        bool inside, long after) {
    return [=](Trial& t) {
        source->prepare(t);
        // Counted once, to find the point.
        tk::TempDir copy("orvex-crash-count-");
        tk::run_command("cp -a '" + t.install().string() + "/.' '" + copy.path.string() + "'");
        run_script(t, *source, 0);
        long at = trace_point(t, call, part, inside);
        fs::remove(t.trace());
        fs::remove_all(t.install());
        fs::remove_all(t.state());
        tk::run_command("cp -a '" + copy.path.string() + "' '" + t.install().string() + "'");
        if (at > 0) run_script(t, *source, at + after);
    };
}

struct Failure {
    std::string scenario, next, point;
    long n;
    std::string why;
};

class CrashPoints : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { shared = new Shared(); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    // Makes the folders that the scenarios start from, with a helper as the user would have it.
    static void make_templates() {
        const fs::path base = shared->templates.path;
        if (fs::exists(base / "installed")) return;
        {
            Trial t;
            auto helper = t.helper();
            Pipe p = t.pipe();
            p.request(t.download());
            p.until_completed();
            p.close();
            helper.wait();
            tk::run_command("cp -a '" + t.dir().string() + "' '" + (base / "installed").string() +
                            "'");
        }
        {
            Trial t(true);
            auto helper = t.helper();
            Pipe p = t.pipe();
            p.request(t.download());
            p.until_bytes_written();
            p.request("[PAUSE]");
            p.close();
            helper.wait();
            tk::run_command("cp -a '" + t.dir().string() + "' '" + (base / "paused").string() +
                            "'");
            EXPECT_TRUE(fs::exists(base / "paused/download_info.json")) << "it ended unpaused";
        }
    }

    // Every point of every scenario, each with every next action; the failures.
    std::vector<Failure> enumerate(const std::vector<const Scenario*>& scenarios) {
        make_templates();
        struct Point {
            const Scenario* s;
            long n;
            std::string call;
            std::size_t next;
        };
        std::vector<Point> points;
        for (const Scenario* s : scenarios) {
            Trial t(s->slow);
            s->prepare(t);
            run_script(t, *s, 0);
            std::istringstream lines(tk::read_file(t.trace()));
            std::vector<std::string> calls;
            for (std::string line; std::getline(lines, line);) calls.push_back(line);
            EXPECT_FALSE(calls.empty()) << s->name << " changed nothing";
            if (s->must_rename) {
                EXPECT_GT(trace_point(t, "rename", s->must_rename, false), 0)
                    << s->name << ": the script did not come to what it tests";
            }
            // Killed before each call, and after the last one.
            for (long n = 1; n <= long(calls.size()) + 1; ++n)
                for (std::size_t a = 0; a < s->next.size(); ++a)
                    points.push_back(
                        {s, n, n <= long(calls.size()) ? calls[n - 1] : "(after the last)", a});
            std::cout << s->name << ": " << calls.size() << " calls\n";
        }
        std::mutex m;
        std::vector<Failure> failures;
        std::atomic<std::size_t> next_point{0};
        auto worker = [&] {
            for (std::size_t i; (i = next_point++) < points.size();) {
                const Point& pt = points[i];
                const Scenario& s = *pt.s;
                Trial t(s.slow);
                s.prepare(t);
                run_script(t, s, pt.n);
                std::string why;
                // What the launcher reads before any helper runs again.
                const bool paused = fs::exists(t.dir() / "download_info.json");
                if (paused && t.installed("1.9.3"))
                    why += "shown as a paused download and an installation at once; ";
                if (s.patch && !t.installed("1.9.4") && !t.installed("1.9.3"))
                    why += "no version whole after the kill; ";
                if (s.patch && !t.installed("1.9.4") && t.installed("1.9.3"))
                    if (auto d = t.installed_diff("1.9.3"); !d.empty())
                        why += "the old version changed before the patch ended: " + d;
                bool applied;
                {
                    auto helper = t.helper();
                    {
                        Pipe p = t.pipe();
                        applied = s.next[pt.next].second(t, p, paused);
                    }
                    if (helper.wait() != 0) why += "the next helper failed; ";
                }
                if (applied) why += t.broken(s.user_file_inside);
                // A patch that ended replaced the old version.
                if (applied && s.patch && t.installed("1.9.3") && t.installed("1.9.4"))
                    why += "both versions stay; ";
                // The folder takes a download, whatever was left in it.
                if (applied && why.empty() && !s.user_file_inside && !t.installed("1.9.3") &&
                    !t.installed("1.9.4")) {
                    auto helper = t.helper();
                    {
                        Pipe p = t.pipe();
                        auto reply = p.request(t.download());
                        if (reply["StatusCode"] != 0) {
                            why += "no new download: " + reply.value("Msg", "") + "; ";
                        } else {
                            p.until_completed();
                        }
                    }
                    helper.wait();
                    if (why.empty()) {
                        if (!t.installed("1.9.3")) why += "the new download did not install; ";
                        why += t.broken(false);
                    }
                }
                if (!why.empty()) {
                    std::lock_guard g(m);
                    failures.push_back({s.name, s.next[pt.next].first, pt.call, pt.n, why});
                }
            }
        };
        std::vector<std::thread> workers;
        for (int i = 0; i < 6; ++i) workers.emplace_back(worker);
        for (auto& w : workers) w.join();
        std::cout << points.size() << " trials\n";
        return failures;
    }

    void expect_every_point_clean(const std::vector<const Scenario*>& scenarios) {
        auto failures = enumerate(scenarios);
        EXPECT_TRUE(failures.empty()) << failures.size() << " trials broke:\n" << report(failures);
    }

    static std::string report(const std::vector<Failure>& failures) {
        std::ostringstream out;
        for (const auto& f : failures)
            out << f.scenario << " | killed before #" << f.n << " (" << f.point << ") | then "
                << f.next << ": " << f.why << "\n";
        return out.str();
    }
};

// The next actions that apply to a download's folder.
const std::vector<std::pair<std::string, NextAction>> kDownloadNext = {
    {"continue", continue_download},
    {"cancel", interface_cancel},
    {"delete", delete_it},
    {"download again", download_again}};

const Scenario kDownload{"download", [](Trial&) {},
                         [](Trial& t, Pipe& p) {
                             if (p.request(t.download())["StatusCode"] == 0) p.until_completed();
                         },
                         kDownloadNext};

const Scenario kCancelRunning{"cancel of a running download",
                              [](Trial&) {},
                              [](Trial& t, Pipe& p) {
                                  if (p.request(t.download())["StatusCode"] != 0) return;
                                  p.until_bytes_written();
                                  std::ofstream(t.arm()).close();
                                  p.request("[CANCEL]");
                              },
                              kDownloadNext,
                              true,
                              true,
                              false,
                              false,
                              "/install/1.9.3"};

const Scenario kDeletePaused{"delete of a paused download",
                             [](Trial& t) { t.put("paused"); },
                             [](Trial& t, Pipe& p) { p.request(t.delete_text()); },
                             kDownloadNext,
                             false,
                             true};

const Scenario kDeletePausedWithUserFile{"delete of a paused download that holds a user's file",
                                         [](Trial& t) {
                                             t.put("paused");
                                             std::ofstream(t.dir() / kUserFile) << kUserText;
                                         },
                                         [](Trial& t, Pipe& p) { p.request(t.delete_text()); },
                                         kDownloadNext,
                                         false,
                                         true,
                                         true};

const Scenario kDeleteInstalled{"delete of an installation",
                                [](Trial& t) { t.put("installed"); },
                                [](Trial& t, Pipe& p) { p.request(t.delete_text()); },
                                {{"delete", delete_it}, {"download again", download_again}}};

// A patch that does not apply to what was left still meets a fresh helper.
bool patch_or_look(Trial& t, Pipe& p, bool paused) {
    if (!patch_again(t, p, paused)) p.request("[UPDATE]");
    return true;
}

const Scenario kPatch{"patch",
                      [](Trial& t) { t.put("installed"); },
                      [](Trial& t, Pipe& p) {
                          if (p.request(t.patch_text())["StatusCode"] == 0) p.until_completed();
                      },
                      {{"patch again", patch_or_look}, {"delete", delete_it}},
                      false,
                      false,
                      false,
                      true};

// A request that makes the helper look at the install folder: a delete of what is not there.
void look_at_folder(Trial& t, Pipe& p) {
    p.request(t.delete_text("1.9.5"));
}

const Scenario kSweepRemoval{"sweep of a removal killed halfway",
                             leftover_of(&kDeleteInstalled, "rename", "/install/1.9.3", false, 2),
                             look_at_folder,
                             {{"delete", delete_it}, {"download again", download_again}}};

const Scenario kSweepStaged{"sweep of a patch killed while it copied",
                            leftover_of(&kPatch, "create", ".1.9.4.patching/Data/", true, 1),
                            look_at_folder,
                            {{"patch again", patch_or_look}, {"delete", delete_it}},
                            false,
                            false,
                            false,
                            true};

TEST_F(CrashPoints, DownloadsCancelsAndTheirDeletesLeaveNothingBehind) {
    expect_every_point_clean(
        {&kDownload, &kCancelRunning, &kDeletePaused, &kDeletePausedWithUserFile});
}

TEST_F(CrashPoints, DeletesAndPatchesOfAnInstallationLeaveOneWholeVersion) {
    expect_every_point_clean({&kDeleteInstalled, &kPatch});
}

TEST_F(CrashPoints, TheSweepOfLeftoversCanBeKilledAnywhere) {
    expect_every_point_clean({&kSweepRemoval, &kSweepStaged});
}

}  // namespace
