// The error report against a real SMTP server with implicit TLS on 127.0.0.1:465 (node smtp-server
// with a throw-away CA made here by the openssl command) and a real MIME parser (mailparser), and
// against a server of the test's own that stops reading during the message. Port 465 is the
// mail's own: each test process has a network namespace of its own, so runs never meet on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_features/email.hpp"
#include "logging/logging.hpp"
#include "main/command_table.hpp"
#include "settings/build_settings.hpp"
#include "support/fake_app.hpp"
#include "support/files.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

fs::path g_root;  // this run's folder: roaming folder, certificates, received mails

using orvex::test_support::read_file;
using orvex::test_support::write_file;
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}
void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A CA and a server certificate for 127.0.0.1 signed by it, under `dir`.
void make_ca_and_server_cert(const fs::path& dir) {
    fs::create_directories(dir);
    std::string d = dir.string();
    write_file(
        dir / "ext.cnf",
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=Orvex-Test-CA 2>/dev/null");
    run("openssl req" + ec + "-keyout " + d + "/server.key -out " + d +
        "/server.csr -subj /CN=127.0.0.1 2>/dev/null");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
        "/ext.cnf 2>/dev/null");
}

std::string log_text() {
    return read_file(*orvex::logging::log_file());
}

// How the server behaves.
enum class Serving {
    Whole,             // the node server: takes and stores every message
    StallAfterData,    // the node server: reads each message and never answers it
    StopReadingInData  // a server of our own: stops reading once the message has begun
};

// The SMTP server, started by us and ended by its pid.
class SmtpServer {
  public:
    SmtpServer(const fs::path& cert_dir, const std::string& password,
               Serving serving = Serving::Whole) {
        out_dir_ = g_root / ("mails-" + std::to_string(++instances_));
        fs::create_directories(out_dir_);
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        const std::string cert = (cert_dir / "server.pem").string(),
                          key = (cert_dir / "server.key").string();
        std::vector<std::string> args =
            serving == Serving::StopReadingInData
                ? std::vector<std::string>{"/usr/bin/python3", ORVEX_MAIL_STOP_READING_SERVER, cert,
                                           key, "465"}
                : std::vector<std::string>{"node",
                                           std::string(ORVEX_MAIL_NODE_DIR) + "/server.js",
                                           cert,
                                           key,
                                           out_dir_.string(),
                                           "465"};
        const bool stall_after_data = serving == Serving::StallAfterData;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_store{
            "SMTP_TEST_USER=" + orvex::settings::text("smtp/user"),
            "SMTP_TEST_PASSWORD=" + password,
            std::string("SMTP_TEST_STALL_AFTER_DATA=") + (stall_after_data ? "1" : "0")};
        for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (rc != 0) {
            pid_ = 0;
            ::close(pipe_fds[0]);
            return;
        }
        // Its first line: "READY" once it listens; end of file when it could not start.
        std::string line;
        char c;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(pipe_fds[0]);
        ready_ = line == "READY";
    }
    ~SmtpServer() { stop(); }
    // Ends the server and with it every connection it holds.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }
    bool ready() const { return ready_; }
    // The n-th message as the server read it from DATA (from 1).
    std::string raw_mail(int n) const {
        return read_file(out_dir_ / ("mail-" + std::to_string(n) + ".eml"));
    }
    std::vector<json> mails() const {
        std::vector<json> out;
        for (int i = 1; fs::exists(out_dir_ / ("mail-" + std::to_string(i) + ".json")); ++i)
            out.push_back(
                json::parse(read_file(out_dir_ / ("mail-" + std::to_string(i) + ".json"))));
        return out;
    }

  private:
    static inline int instances_ = 0;
    pid_t pid_ = 0;
    bool ready_ = false;
    fs::path out_dir_;
};

const fs::path& trusted_ca() {
    static fs::path dir = [] {
        fs::path d = g_root / "trusted";
        make_ca_and_server_cert(d);
        ::setenv("ORVEX_TEST_SMTP_CA_FILE", (d / "ca.pem").c_str(), 1);
        return d;
    }();
    return dir;
}

std::vector<std::string> node_summary(const json& mail) {
    std::vector<std::string> out;
    for (const auto& n : mail["nodes"])
        out.push_back(n["contentType"].get<std::string>() + "|" +
                      n["disposition"].get<std::string>() + "|" + n["filename"].get<std::string>());
    return out;
}

TEST(ErrorReportMail, ArrivesWithBothLogsThenTheEscapedBody) {
    SmtpServer server(trusted_ca(), orvex::settings::text("smtp/password"));
    ASSERT_TRUE(server.ready());
    // Bytes a text attachment must carry unchanged: CRLF, a lone CR, a non-UTF-8 byte, umlauts, a
    // line longer than any mail line may be, NUL bytes, lines that end the message in DATA.
    std::string helper_log =
        "helper start\r\nline\rwith \xff byte, Gr\xc3\xbc\xc3\x9f"
        "e\n" +
        std::string(3000, 'x') + "\n" + std::string("nul \0 byte\0\n", 12) + ".\r\n.\n" + "end\r";
    write_file(*orvex::logging::log_dir() / "helper.log", helper_log);
    orvex::logging::logger_error("console error: the download failed");

    orvex::app_features::send_log_files_via_email("Fehler <br> & \"x\" 'y'\nzweite Zeile\r\ndritte",
                                                  "42", "Ada <b>Lovelace</b>");

    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    const json& m = mails[0];
    EXPECT_EQ(m["subject"], "Launcher Error Report");
    EXPECT_EQ(m["from"]["name"], "Orvex");
    EXPECT_EQ(m["from"]["address"], orvex::settings::text("smtp/from"));
    EXPECT_EQ(m["to"]["name"], "Intern");
    EXPECT_EQ(m["to"]["address"], orvex::settings::text("smtp/to"));
    EXPECT_EQ(m["envelope"]["mailFrom"], orvex::settings::text("smtp/from"));
    EXPECT_EQ(m["envelope"]["rcptTo"], json::array({orvex::settings::text("smtp/to")}));
    EXPECT_EQ(m["authUser"], orvex::settings::text("smtp/user"));
    EXPECT_FALSE(m["date"].is_null());
    EXPECT_EQ(node_summary(m), (std::vector<std::string>{
                                   "multipart/mixed||", "text/plain|attachment|orvex-launcher.log",
                                   "text/plain|attachment|helper.log", "text/html||"}));
    EXPECT_EQ(m["html"],
              "<b>Name:</b>. Ada &lt;b&gt;Lovelace&lt;/b&gt;<br><b>UserId:</b> 42<br><b>Error:</b> "
              "Fehler &lt;br&gt; &amp; &quot;x&quot; &#39;y&#39;<br>zweite Zeile<br>dritte");

    ASSERT_EQ(m["attachments"].size(), 2u);
    std::string launcher_attachment = from_hex(m["attachments"][0]["hex"]);
    EXPECT_EQ(from_hex(m["attachments"][1]["hex"]), helper_log);
    // Whatever the logs hold, the message is one a strict server takes: lines of at most 998
    // bytes, each ended by CRLF, without NUL, bare CR or bare LF.
    std::string raw = server.raw_mail(1);
    ASSERT_TRUE(raw.ends_with("\r\n"));
    std::size_t line_no = 0;
    for (std::size_t at = 0; at < raw.size(); ++line_no) {
        std::size_t end = raw.find("\r\n", at);
        std::string line = raw.substr(at, end - at);
        EXPECT_LE(line.size(), 998u) << "line " << line_no;
        EXPECT_EQ(line.find_first_of(std::string("\0\r\n", 3)), std::string::npos)
            << "line " << line_no;
        at = end + 2;
    }
    // The launcher's log as it stood at the send: the console error and "Send email..." included.
    std::string log = log_text();
    EXPECT_EQ(log.substr(0, launcher_attachment.size()), launcher_attachment);
    EXPECT_NE(launcher_attachment.find("[ERROR] console error: the download failed\n"),
              std::string::npos);
    EXPECT_NE(launcher_attachment.find("[app::logging::logging][INFO] Send email...\n"),
              std::string::npos);
    EXPECT_NE(log.find("[app::logging::logging][INFO] Email sent successfully!\n"),
              std::string::npos);
    EXPECT_EQ(log.find(orvex::settings::text("smtp/password")), std::string::npos);
}

TEST(ErrorReportMail, UnreadLogsAreLeftOutAndNamedInTheBody) {
    SmtpServer server(trusted_ca(), orvex::settings::text("smtp/password"));
    ASSERT_TRUE(server.ready());
    fs::path dir = *orvex::logging::log_dir();
    fs::remove(dir / "helper.log");

    orvex::app_features::send_log_files_via_email("boom", "7", "Max Muster");
    // The launcher's log gone too (the logger keeps writing to the unlinked file).
    fs::rename(dir / "orvex-launcher.log", dir / "moved.log");
    orvex::app_features::send_log_files_via_email("boom", "7", "Max Muster");
    fs::rename(dir / "moved.log", dir / "orvex-launcher.log");
    std::string log = log_text();

    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(node_summary(mails[0]),
              (std::vector<std::string>{
                  "multipart/mixed||", "text/plain|attachment|orvex-launcher.log", "text/html||"}));
    EXPECT_EQ(mails[0]["html"],
              "<b>Name:</b>. Max Muster<br><b>UserId:</b> 7<br><b>Error:</b> boom<br><b>Helper log "
              "file not found</b> ");
    EXPECT_EQ(node_summary(mails[1]),
              (std::vector<std::string>{"multipart/mixed||", "text/html||"}));
    EXPECT_EQ(mails[1]["html"],
              "<b>Name:</b>. Max Muster<br><b>UserId:</b> 7<br><b>Error:</b> boom"
              "<br><b>Launcher log file not found</b> <br><b>Helper log file not found</b> ");
    EXPECT_NE(log.find("[app::logging::logging][WARN] Helper Log File not found: No such file or "
                       "directory (os error 2)\n"),
              std::string::npos);
    EXPECT_NE(log.find("[app::logging::logging][WARN] Launcher Log File not found: No such file or "
                       "directory (os error 2)\n"),
              std::string::npos);
}

// Something other than a file in a log's place is a log that is not read: the send neither waits
// on it (a FIFO without a writer) nor reads it, and the mail still goes.
TEST(ErrorReportMail, ALogThatIsNoFileIsLeftOutWithoutWaiting) {
    SmtpServer server(trusted_ca(), orvex::settings::text("smtp/password"));
    ASSERT_TRUE(server.ready());
    fs::path dir = *orvex::logging::log_dir();
    fs::path launcher_log = dir / "orvex-launcher.log", helper_log = dir / "helper.log";
    struct Case {
        const char* what;
        fs::path place;
        bool fifo;  // else a folder
        const char* warn;
        const char* body_end;
    };
    const std::vector<Case> cases{
        {"a FIFO as helper.log", helper_log, true, "Helper Log File not found: not a regular file",
         "<br><b>Helper log file not found</b> "},
        {"a FIFO as the launcher's log", launcher_log, true,
         "Launcher Log File not found: not a regular file",
         "<br><b>Launcher log file not found</b> "},
        {"a folder as helper.log", helper_log, false,
         "Helper Log File not found: Is a directory (os error 21)",
         "<br><b>Helper log file not found</b> "},
    };
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(helper_log, "helper\n");
        // The logger keeps writing to its file under another name meanwhile.
        fs::rename(launcher_log, dir / "moved.log");
        if (c.place != launcher_log) fs::rename(dir / "moved.log", launcher_log);
        fs::remove(c.place);
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(c.place.c_str(), 0600), 0);
        } else {
            fs::create_directory(c.place);
        }

        auto send = std::async(std::launch::async, [] {
            orvex::app_features::send_log_files_via_email("boom", "7", "Max Muster");
        });
        bool ended = send.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!ended && c.fifo) {
            // Let a reader stuck on the FIFO through: a writer that comes and goes.
            int fd = ::open(c.place.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        send.get();
        EXPECT_TRUE(ended) << "the send waited on the log's place";
        fs::remove_all(c.place);
        if (c.place == launcher_log) fs::rename(dir / "moved.log", launcher_log);

        auto mails = server.mails();
        ASSERT_EQ(mails.size(), ++sent);
        std::string body = mails.back()["html"];
        EXPECT_TRUE(body.ends_with(c.body_end)) << body;
        auto summary = node_summary(mails.back());
        EXPECT_EQ(summary.size(), 3u);  // the other log and the body
        EXPECT_NE(log_text().find(std::string("[app::logging::logging][WARN] ") + c.warn + "\n"),
                  std::string::npos)
            << c.warn;
    }
    fs::remove(helper_log);
}

// Every failed exchange: one warn line, no success line, nothing delivered, the password nowhere.
TEST(ErrorReportMail, FailedSendsAreLoggedAndDeliverNothing) {
    fs::path untrusted = g_root / "untrusted";
    make_ca_and_server_cert(untrusted);
    struct Case {
        const char* what;
        fs::path cert_dir;  // empty: no server on the port
        std::string server_password;
        const char* error_part;
    };
    const std::vector<Case> cases{
        {"nothing listens on the port", {}, "", "Couldn't connect to server"},
        {"certificate of a CA we do not trust", untrusted, orvex::settings::text("smtp/password"),
         "SSL"},
        {"login refused", trusted_ca(), "another-password", "Login denied"},
    };
    trusted_ca();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<SmtpServer> server;
        if (!c.cert_dir.empty()) {
            server.emplace(c.cert_dir, c.server_password);
            ASSERT_TRUE(server->ready());
        }
        std::size_t from = log_text().size();
        orvex::app_features::send_log_files_via_email("boom", "7", "Max Muster");
        std::string lines = log_text().substr(from);
        auto warn = lines.find("[app::logging::logging][WARN] Could not send email: ");
        ASSERT_NE(warn, std::string::npos) << lines;
        EXPECT_NE(lines.find(c.error_part, warn), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Email sent successfully!"), std::string::npos);
        EXPECT_EQ(lines.find(orvex::settings::text("smtp/password")), std::string::npos);
        if (server) {
            EXPECT_TRUE(server->mails().empty());
        }
    }
}

// A sender or recipient with a second "@" is refused before anything is sent: a build of its own
// with such settings, in a process of its own, beside a server that would take the mail.
TEST(ErrorReportMail, AnAddressWithTwoAtSignsSendsNothing) {
    SmtpServer server(trusted_ca(), orvex::settings::text("smtp/password"));
    ASSERT_TRUE(server.ready());
    struct Case {
        const char* probe;
        const char* warn;
    };
    const Case cases[] = {
        {ORVEX_MAIL_PROBE_TWO_AT_FROM, "the sender address is not a valid mailbox"},
        {ORVEX_MAIL_PROBE_TWO_AT_TO, "the recipient address is not a valid mailbox"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe);
        fs::path config = g_root / ("two-at-" + std::to_string(++n));
        fs::create_directories(config);
        std::string command =
            "env XDG_CONFIG_HOME='" + config.string() + "' '" + c.probe + "' >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::string lines = read_file(config / "Velmora" / "orvex-launcher.log");
        EXPECT_NE(lines.find(std::string("[app::logging::logging][WARN] Could not send email: ") +
                             c.warn + "\n"),
                  std::string::npos)
            << lines;
        EXPECT_EQ(lines.find("Email sent successfully!"), std::string::npos);
    }
    EXPECT_TRUE(server.mails().empty());
}

// One send beside a server that stops somewhere in the exchange: it must end with the warn line
// (whose error part holds `error_part`) within the 60 s time-out and slack for a loaded machine.
// A send still running then would hang on: the server is stopped so that it returns.
void expect_the_send_ends(SmtpServer& server, const std::string& error_part) {
    std::size_t from = log_text().size();
    auto send = std::async(std::launch::async, [] {
        orvex::app_features::send_log_files_via_email("boom", "7", "Max Muster");
    });
    bool ended = send.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
    if (!ended) server.stop();  // its connection closes and the send returns
    send.get();
    EXPECT_TRUE(ended) << "the send outlasted its time-out";
    std::string lines = log_text().substr(from);
    auto warn = lines.find("[app::logging::logging][WARN] Could not send email: ");
    ASSERT_NE(warn, std::string::npos) << lines;
    EXPECT_NE(lines.find(error_part, warn), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Email sent successfully!"), std::string::npos);
}

// A server that reads the message and then never answers: the send ends with the warn line after
// the 60 s time-out for a reply, and nothing counts as sent. Once only: it takes a minute.
TEST(ErrorReportMail, AStalledServerEndsTheSendAfterItsTimeOut) {
    SmtpServer server(trusted_ca(), orvex::settings::text("smtp/password"),
                      Serving::StallAfterData);
    ASSERT_TRUE(server.ready());
    expect_the_send_ends(server, "timeout");
    EXPECT_TRUE(server.mails().empty());
}

// A server that stops reading while the message is sent: once the connection's buffers are full
// nothing moves, and the send ends after 60 s without progress. The helper's log is made large
// enough to outgrow those buffers. Once only: it takes a minute.
TEST(ErrorReportMail, AServerThatStopsReadingDuringTheMessageEndsTheSend) {
    SmtpServer server(trusted_ca(), orvex::settings::text("smtp/password"),
                      Serving::StopReadingInData);
    ASSERT_TRUE(server.ready());
    fs::path helper_log = *orvex::logging::log_dir() / "helper.log";
    {
        std::ofstream out(helper_log, std::ios::binary);
        std::string line(1023, 'x');
        line += '\n';
        for (int i = 0; i < 32 * 1024; ++i) out << line;  // 32 MiB
    }
    expect_the_send_ends(server, "too slow");
    fs::remove(helper_log);
}

// The interface's road, the command table: a call without `user` (a console error before any
// login) is rejected for the missing key and sends nothing; the whole call sends one mail.
TEST(ErrorReportMail, ThroughTheCommandTableACallWithoutUserSendsNothing) {
    SmtpServer server(trusted_ca(), orvex::settings::text("smtp/password"));
    ASSERT_TRUE(server.ready());
    struct Case {
        const char* what;
        json args;
        std::optional<std::string> error;
        std::size_t mails_after;
    };
    const std::vector<Case> cases{
        {"without user",
         {{"message", "boom"}, {"name", "Max Muster"}},
         "invalid args `user` for command `send_log_files_via_email`: command "
         "send_log_files_via_email missing required key user",
         0},
        {"whole call",
         {{"message", "boom"}, {"user", "7"}, {"name", "Max Muster"}},
         std::nullopt,
         1},
    };
    orvex::test_support::FakeApp app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t from = log_text().size();
        auto responder = std::make_shared<orvex::test_support::RecordingResponder>();
        orvex::main::dispatch_command(app, {"send_log_files_via_email", c.args, "main", responder});
        std::string lines = log_text().substr(from);
        EXPECT_EQ(responder->count(), 1);
        EXPECT_EQ(responder->error, c.error);
        EXPECT_EQ(responder->value, json(nullptr));
        EXPECT_EQ(lines.find("Send email...") != std::string::npos, c.mails_after > 0) << lines;
        EXPECT_EQ(server.mails().size(), c.mails_after);
    }
}

// Enters a network namespace of its own with the loopback interface up (as root, or as a user in
// a user namespace of its own); the reason when none can be had.
std::optional<std::string> enter_own_network() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNET) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        // Keep our own ids inside: only these maps are open to an unprivileged user.
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0 &&
              (lo.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (!up) return std::string("loopback: ") + std::strerror(err);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (the build does) needs no namespace.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    if (auto why = enter_own_network()) {
        // Every test is skipped with the reason: on the shared port 465 runs would meet.
        struct NoNetwork : ::testing::Environment {
            std::string why;
            void SetUp() override { GTEST_SKIP() << "no network namespace of our own: " << why; }
        };
        auto* env = new NoNetwork;
        env->why = *why;
        ::testing::AddGlobalTestEnvironment(env);
        return RUN_ALL_TESTS();
    }
    orvex::test_support::TempDir root("orvex-mail-test-");
    g_root = root.path;
    ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    fs::create_directories(g_root / "config");
    orvex::logging::setup_logger();
    return RUN_ALL_TESTS();
}
