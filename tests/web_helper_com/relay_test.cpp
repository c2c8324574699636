// The relay connection against a scripted fake web helper on the real pipe socket, driven through
// the bridge's commands and the start-up loop on the real runtime.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "bridge_fixture.hpp"
#include "platform/dirs.hpp"

namespace orvex::bridge_test {
namespace {

namespace fs = std::filesystem;

const std::string fffd = "\xEF\xBF\xBD";

std::string relay_line(std::string_view message) {
    return "[app::web_helper_com::web_helper_com][INFO] " + std::string(message);
}
std::string app_line(std::string_view message) {
    return "[app][INFO] " + std::string(message);
}

// Each of `wanted` is found in `lines` (as part of a line), in this order.
void expect_in_order(const std::vector<std::string>& lines,
                     const std::vector<std::string>& wanted) {
    std::size_t at = 0;
    for (const auto& want : wanted) {
        while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
        ASSERT_LT(at, lines.size()) << "missing, or out of order: " << want;
        ++at;
    }
}

fs::path starts_file() {
    static std::atomic<int> n{0};
    return scratch_dir() / ("starts-" + std::to_string(++n));
}

void expect_event(const orvex::web_helper_com::FrontendEvent& event, orvex::events::Event name,
                  std::string_view payload) {
    EXPECT_EQ(event.name.text(), name.text());
    EXPECT_EQ(event.payload, payload);
}

// Asserts that the relay connection put `payload` as a reply before the request that the fake
// helper has just read was written.
void expect_reply_already_put(Bridge& bridge, const std::string& payload) {
    auto event = bridge.try_event();
    ASSERT_TRUE(event) << "the reply was not read before the request was written";
    expect_event(*event, ev::channel_to_frontend, payload);
}

// Ends the running relay connection with the stop marker; the helper sees nothing written.
void stop_relay(Bridge& bridge, HelperConnection& pipe) {
    bridge.request("[STOP_HELPER_PROCESS]");
    EXPECT_EQ(pipe.read_to_end(), "");
}

TEST(Relay, ReportsReadyBeforeAnyRequestAndWritesQueuedRequestsRightAfter) {
    LogReader log;
    FakeHelper helper;
    Bridge bridge(quick_exit_helper(starts_file()), false);
    // Queued while no relay connection exists: they wait for the next connect.
    bridge.request("[UPDATE]");
    bridge.request("[PAUSE]");
    EXPECT_EQ(bridge.start()->answer(), nullptr);
    auto pipe = helper.accept();

    EXPECT_EQ(pipe.read_line(), "[UPDATE]");
    auto ready = bridge.try_event();
    ASSERT_TRUE(ready) << "a request was written before the ready report";
    expect_event(*ready, ev::helper_ready_channel, hp::helper_ready);
    EXPECT_FALSE(bridge.try_event());
    pipe.write("{\"StatusCode\":0}\n");
    EXPECT_EQ(pipe.read_line(), "[PAUSE]");
    expect_reply_already_put(bridge, "{\"StatusCode\":0}\n");
    pipe.write("{\"StatusCode\":1}");
    expect_event(bridge.next_event(), ev::channel_to_frontend, "{\"StatusCode\":1}");
    stop_relay(bridge, pipe);
    ASSERT_TRUE(log.wait_count("Async Thread stopped, waiting for next startup request...", 1));

    expect_in_order(log.lines(),
                    {
                        app_line("Setup StartUp Channel"),
                        app_line("Called startup input via start-request"),
                        relay_line("called async_pipe_connection on windows!"),
                        relay_line("spawn process"),
                        relay_line("outside of async call - start web helper"),
                        relay_line("before: try to connect"),
                        relay_line("connected to pipe client"),
                        relay_line("Connected pipe to Web Helper"),
                        relay_line("Send helper ready status successfully"),
                        relay_line("request: [UPDATE]"),
                        relay_line("request: [PAUSE]"),
                        relay_line("request: [STOP"),
                        relay_line("Terminating async Helper Process"),
                        app_line("Async Thread stopped, waiting for next startup request..."),
                    });
}

TEST(Relay, HelperThatEndsBeforeThePipeIsReportedAndTheLoopTakesTheNextStart) {
    struct Case {
        const char* name;
        fs::path helper;
    };
    const Case cases[] = {
        {"missing executable (refused start)",
         scratch_dir() / "no-such-dir" / "VelmoraWebHelper.exe"},
        {"helper exits before serving the pipe", quick_exit_helper(starts_file())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogReader log;
        Bridge bridge(c.helper, false);
        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(bridge.start()->answer(), nullptr);
        expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_did_not_start);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked);
        std::printf("[HELPER_DID_NOT_START] after %lld ms (%s)\n",
                    static_cast<long long>(took.count()), c.name);
        ASSERT_TRUE(log.wait_count("Async Thread stopped, waiting for next startup request...", 1));
        ASSERT_TRUE(log.wait_count("outside of async call: start web helper thread", 1));
        auto lines = log.lines();
        expect_in_order(lines,
                        {
                            relay_line("before: try to connect"),
                            relay_line("Message from Web Helper, while waiting for start up: "
                                       "[HELPER_DID_NOT_START]"),
                            relay_line("Web Helper failed during StartUp or user denied Admin "
                                       "Permissions...leave loop"),
                            app_line("Async Thread stopped, waiting for next startup request..."),
                        });
        expect_in_order(lines, {
                                   relay_line("fn: start web helper"),
                                   relay_line("fn: started web helper"),
                                   relay_line("Helper stopped: ..."),
                                   relay_line("outside of async call: start web helper thread"),
                               });
        EXPECT_EQ(log.count("pipe is busy error"), 0u);

        // The loop is ready again: the next start connects to a helper that serves the pipe.
        FakeHelper helper;
        EXPECT_EQ(bridge.start()->answer(), nullptr);
        auto pipe = helper.accept();
        expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_ready);
        stop_relay(bridge, pipe);
        ASSERT_TRUE(log.wait_count("Async Thread stopped, waiting for next startup request...", 2));
    }
}

TEST(Relay, StartRequestsWhileARelayRunsFinishInOrderWithOneRelayConnectionEach) {
    LogReader log;
    FakeHelper helper;
    const fs::path starts = starts_file();
    Bridge bridge(quick_exit_helper(starts), false);
    auto& startup = bridge.startup_state();

    bridge.start("start-0")->answer();
    auto pipe = helper.accept();
    expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_ready);

    // The first further request fills the slot at once, the second waits in the put holding the
    // lock, the third waits for the lock.
    EXPECT_EQ(bridge.start("start-1")->answer(), nullptr);
    auto second = bridge.start("start-2");
    ASSERT_TRUE(wait_until([&] { return startup.mutex.is_locked(); }));
    auto third = bridge.start("start-3");
    ASSERT_TRUE(wait_until([&] { return startup.mutex.waiting() == 1; }));
    EXPECT_FALSE(second->settled());
    EXPECT_FALSE(third->settled());

    std::vector<std::shared_ptr<RecordingResponder>> waiting{second, third};
    for (int relay = 1; relay <= 3; ++relay) {
        SCOPED_TRACE("relay connection " + std::to_string(relay));
        stop_relay(bridge, pipe);
        pipe = helper.accept();
        expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_ready);
        // The loop took the previous start text: the next call got its slot, the later one not.
        if (relay <= 2) {
            EXPECT_EQ(waiting[relay - 1]->answer(), nullptr);
        }
        if (relay == 1) {
            EXPECT_FALSE(third->settled());
        }
    }
    stop_relay(bridge, pipe);
    ASSERT_TRUE(log.wait_count("Async Thread stopped, waiting for next startup request...", 4));

    expect_in_order(log.lines(), {
                                     app_line("Called startup input via start-0"),
                                     app_line("Called startup input via start-1"),
                                     app_line("Called startup input via start-2"),
                                     app_line("Called startup input via start-3"),
                                 });
    EXPECT_EQ(log.count("called async_pipe_connection on windows!"), 4u);
    // A fresh start of the web helper for each relay connection.
    EXPECT_TRUE(wait_until([&] { return line_count(starts) == 4; })) << line_count(starts);
}

TEST(Relay, BusyPipeIsRetriedWithoutLookingAtTheStartStatus) {
    LogReader log;
    // Backlog 0 and one connection waiting: the helper accepts nobody else yet.
    FakeHelper helper(0);
    int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, platform::pipe_path()->c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // This helper exits at once: its "[HELPER_DID_NOT_START]" waits in the status channel, and a
    // look there would end the relay connection.
    const fs::path starts = starts_file();
    Bridge bridge(quick_exit_helper(starts), false);
    bridge.start()->answer();
    ASSERT_TRUE(log.wait_count("outside of async call: start web helper thread", 1));
    ASSERT_TRUE(log.wait_count("pipe is busy error", 3));
    // Retried every 50 ms: about 20 attempts a second (a ten times longer wait gives 2).
    const std::size_t before = log.count("pipe is busy error");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_GE(log.count("pipe is busy error") - before, 8u) << "attempts in one second";

    helper.accept().close();  // the waiting connection leaves; the launcher's next open succeeds
    auto pipe = helper.accept();
    expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_ready);
    stop_relay(bridge, pipe);
    ::close(filler);
    ASSERT_TRUE(log.wait_count("Async Thread stopped, waiting for next startup request...", 1));

    // Between the first attempt and the connect the relay connection logs only busy lines (the
    // web helper thread's own lines may fall in between).
    auto lines = log.lines();
    bool connecting = false;
    std::size_t busy = 0;
    for (const auto& line : lines) {
        if (line.find(relay_line("before: try to connect")) != std::string::npos) {
            connecting = true;
        } else if (line.find(relay_line("connected to pipe client")) != std::string::npos) {
            break;
        } else if (connecting) {
            if (line.find("pipe is busy error") != std::string::npos) {
                ++busy;
                continue;
            }
            bool helper_thread =
                line.find("fn: start") != std::string::npos ||
                line.find("Helper stopped") != std::string::npos ||
                line.find("Helper error") != std::string::npos ||
                line.find("outside of async call: start web helper thread") != std::string::npos;
            EXPECT_TRUE(helper_thread) << line;
        }
    }
    EXPECT_GE(busy, 3u);
}

TEST(Relay, PipeServedByAnotherUserGetsNoRequests) {
    // Another user's program serving the pipe path (the folder opened to it for this test): it
    // counts the bytes of every connection until it is told to quit.
    const fs::path run = *platform::runtime_dir();
    fs::permissions(run, fs::perms::all);
    const std::string server =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX);s.bind(sys.argv[1]);s.listen(8);s.settimeout(20)\n"
        "print('listening',flush=True);total=0\n"
        "while True:\n"
        "  c,_=s.accept();d=b''\n"
        "  while True:\n"
        "    b=c.recv(4096)\n"
        "    if not b: break\n"
        "    d+=b\n"
        "  c.close()\n"
        "  if d==b'quit': break\n"
        "  total+=len(d)\n"
        "print('received',total,flush=True)\n";
    const fs::path script = run / "foreign-server.py";
    std::ofstream(script, std::ios::trunc) << server;
    fs::permissions(script, fs::perms::owner_all | fs::perms::others_read);
    const fs::path pipe_file = *platform::pipe_path();
    fs::remove(pipe_file);
    const std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 '" + script.string() +
        "' '" + pipe_file.string() + "'";
    FILE* foreign = ::popen(command.c_str(), "r");
    ASSERT_NE(foreign, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, foreign), nullptr);
    EXPECT_STREQ(line, "listening\n");

    LogReader log;
    Bridge bridge(scratch_dir() / "missing" / "VelmoraWebHelper.exe", false);
    bridge.request("[DOWNLOAD]_{\"Token\":\"eyJ.secret\"}");
    bridge.start()->answer();
    // Not taken for the helper: the start status decides, as when no pipe exists.
    expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_did_not_start);
    ASSERT_TRUE(log.wait_count("Async Thread stopped, waiting for next startup request...", 1));
    EXPECT_EQ(log.count("connected to pipe client"), 0u);

    int quit = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pipe_file.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(quit, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(quit, "quit", 4, MSG_NOSIGNAL), 4);
    ::close(quit);
    ASSERT_NE(std::fgets(line, sizeof line, foreign), nullptr);
    EXPECT_STREQ(line, "received 0\n");
    EXPECT_EQ(::pclose(foreign), 0);
    fs::remove(pipe_file);
    fs::remove(script);
    fs::permissions(run, fs::perms::owner_all);
}

// A relay connection that is up and waiting for requests.
class RelayConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        bridge.start()->answer();
        pipe.emplace(helper.accept());
        expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_ready);
    }
    void TearDown() override {
        if (pipe) stop_relay(bridge, *pipe);
        EXPECT_TRUE(log.wait_count("Async Thread stopped, waiting for next startup request...", 1));
    }

    LogReader log;
    FakeHelper helper;
    Bridge bridge{quick_exit_helper(starts_file()), false};
    std::optional<HelperConnection> pipe;
};

TEST_F(RelayConnection, ReadsOncePerRequestAndReadsWhatWaitsBeforeWriting) {
    // 3,000 bytes at once: 1,024 for their own request, the rest read before each next request.
    std::string long_reply;
    for (int i = 0; i < 3000; ++i) long_reply.push_back(static_cast<char>('a' + i % 26));
    bridge.request("[UPDATE]");
    EXPECT_EQ(pipe->read_line(), "[UPDATE]");
    pipe->write(long_reply);
    expect_event(bridge.next_event(), ev::channel_to_frontend, long_reply.substr(0, 1024));
    bridge.request("[UPDATE]");
    EXPECT_EQ(pipe->read_line(), "[UPDATE]");
    expect_reply_already_put(bridge, long_reply.substr(1024, 1024));
    bridge.request("[UPDATE]");
    EXPECT_EQ(pipe->read_line(), "[UPDATE]");
    expect_reply_already_put(bridge, long_reply.substr(2048));
    EXPECT_FALSE(bridge.try_event());

    // Written unasked while no request waits: taken as the reply to the next request, whose own
    // reply then goes to the request after it. Both directions are ready in each of these passes;
    // repeated, since which readiness a wait reports first varies.
    pipe->write("unasked\n");
    for (int i = 0; i < 20; ++i) {
        bridge.request("[UPDATE]");
        EXPECT_EQ(pipe->read_line(), "[UPDATE]");
        expect_reply_already_put(bridge, i == 0 ? "unasked\n" : "reply " + std::to_string(i - 1));
        pipe->write("reply " + std::to_string(i));
    }
    bridge.request("[CANCEL]");
    EXPECT_EQ(pipe->read_line(), "[CANCEL]");
    expect_reply_already_put(bridge, "reply 19");
}

TEST_F(RelayConnection, RepliesAreDecodedAsUtf8WithEachInvalidSequenceReplaced) {
    struct Case {
        const char* name;
        std::string reply;
        std::vector<std::string> pieces;  // one per request, in order
    };
    const std::string a1022(1022, 'a');
    const Case cases[] = {
        {"four-byte character cut at 1,024",
         a1022 + "\xF0\x9F\x98\x80" + "b",
         {a1022 + fffd, fffd + fffd + "b"}},
        {"bytes that are not UTF-8",
         "ok\xFFmid\xC3(end\xED\xA0\x80z\xE2\x82\xAC",
         {"ok" + fffd + "mid" + fffd + "(end" + fffd + fffd + fffd + "z\xE2\x82\xAC"}},
        {"exactly 1,024 bytes and a line feed",
         std::string(1024, 'x') + "\n",
         {std::string(1024, 'x'), "\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge.request("[UPDATE]");
        EXPECT_EQ(pipe->read_line(), "[UPDATE]");
        pipe->write(c.reply);
        expect_event(bridge.next_event(), ev::channel_to_frontend, c.pieces[0]);
        // The rest is the reply to the next request (which the helper leaves unanswered, so the
        // next case starts on an empty pipe).
        for (std::size_t i = 1; i < c.pieces.size(); ++i) {
            bridge.request("[UPDATE]");
            EXPECT_EQ(pipe->read_line(), "[UPDATE]");
            expect_reply_already_put(bridge, c.pieces[i]);
        }
    }
}

TEST_F(RelayConnection, RequestsAreWrittenAsGivenWithOneLineFeed) {
    bridge.request("");
    pipe->wait_readable();
    EXPECT_EQ(pipe->read_line(), "");  // a lone line feed
    pipe->write("{}");
    expect_event(bridge.next_event(), ev::channel_to_frontend, "{}");
    bridge.request("[DELETE]_{\"LocalInstallDir\":\"a\"}\nsecond line");
    EXPECT_EQ(pipe->read_line(), "[DELETE]_{\"LocalInstallDir\":\"a\"}");
    EXPECT_EQ(pipe->read_line(), "second line");
    pipe->write("{}");
    expect_event(bridge.next_event(), ev::channel_to_frontend, "{}");
}

TEST_F(RelayConnection, StopMarkerInsideARequestEndsTheRelayAndLeavesLaterTextsQueued) {
    bridge.request("[DOWNLOAD]_{\"LocalInstallDir\":\"/x/[STOP_HELPER_PROCESS]/y\"}");
    bridge.request("[UPDATE]");
    bridge.request("[PAUSE]");
    EXPECT_EQ(pipe->read_to_end(), "");  // nothing written, the pipe closed
    pipe.reset();
    EXPECT_FALSE(bridge.try_event());
    ASSERT_TRUE(log.wait_count("Async Thread stopped, waiting for next startup request...", 1));

    // The next relay connection takes the texts that waited, in order.
    bridge.start()->answer();
    auto next = helper.accept();
    expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_ready);
    EXPECT_EQ(next.read_line(), "[UPDATE]");
    next.write("{}");
    EXPECT_EQ(next.read_line(), "[PAUSE]");
    expect_reply_already_put(bridge, "{}");
    next.write("{}");
    expect_event(bridge.next_event(), ev::channel_to_frontend, "{}");
    stop_relay(bridge, next);
    ASSERT_TRUE(log.wait_count("Async Thread stopped, waiting for next startup request...", 2));

    // A stop marker queued while no relay runs: the next one connects, reports ready and ends.
    bridge.request("[STOP_HELPER_PROCESS]");
    bridge.start()->answer();
    auto last = helper.accept();
    expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_ready);
    EXPECT_EQ(last.read_to_end(), "");
    ASSERT_TRUE(log.wait_count("Async Thread stopped, waiting for next startup request...", 3));
}

TEST_F(RelayConnection, HelperEndingMidRequestEndsTheRelayAndTheNextStartWorks) {
    enum class When { after_reading, request_unread, before_request };
    struct Case {
        const char* name;
        When when;
        // What the interface is told in place of a reply: the helper may have taken a request
        // that was written, never one that was not.
        std::string_view reply;
    };
    const Case cases[] = {
        {"helper read the request, then ended", When::after_reading, ""},
        {"helper ended with the request unread", When::request_unread, ""},
        {"helper ended while no request was pending", When::before_request,
         hp::request_not_written},
    };
    std::size_t ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogReader case_log;
        // A second request waits behind the first: it was meant for the helper that ended. (A
        // helper that ended before the first is found at once, before a second can queue.)
        if (c.when == When::before_request) {
            pipe->close();
            bridge.request("[UPDATE]");
        } else {
            bridge.request("[UPDATE]");
            if (c.when == When::after_reading) {
                EXPECT_EQ(pipe->read_line(), "[UPDATE]");
            } else {
                pipe->wait_readable();
            }
            bridge.request("[PAUSE]");
            pipe->close();
        }
        // The end of data reaches the interface as the reply, then as the report that the
        // helper is gone; the relay ends.
        expect_event(bridge.next_event(), ev::channel_to_frontend, std::string(c.reply));
        expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_did_not_start);
        ASSERT_TRUE(
            log.wait_count("Async Thread stopped, waiting for next startup request...", ++ended));
        if (c.when == When::request_unread) {
            EXPECT_EQ(case_log.count(relay_line(
                          "error while reading: Connection reset by peer (os error 104)")),
                      1u);
        }

        bridge.start()->answer();
        pipe.emplace(helper.accept());
        expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_ready);
        // The next helper gets the requests made for it, and only those.
        bridge.request("[UPDATE]");
        EXPECT_EQ(pipe->read_line(), "[UPDATE]");
        pipe->write("{\"StatusCode\":0}");
        expect_event(bridge.next_event(), ev::channel_to_frontend, "{\"StatusCode\":0}");
    }
    log = LogReader();  // the fixture's end counts from here
}

TEST_F(RelayConnection, AnErrorThatRepeatsEndsTheRelayInsteadOfRetryingForever) {
    struct Case {
        const char* name;
        bool injected;
        const char* logged;
    };
    const Case cases[] = {
        // Real: the helper wrote unasked and left. The read takes what it wrote, every write
        // then fails alike.
        {"writes fail", false, "error while writing: Broken pipe (os error 32)"},
        // Injected: a pipe whose reads keep failing while the reply waits.
        {"reads fail", true, "error while reading: Input/output error (os error 5)"},
    };
    std::size_t ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stand-in helper exits at once, but while it starts it holds a copy of this end of
        // the pipe: closing ours would not end the connection.
        ASSERT_TRUE(log.wait_count("outside of async call: start web helper thread", ended + 1));
        LogReader case_log;
        if (!c.injected) {
            pipe->write("{}");
            pipe->close();
            bridge.request("[UPDATE]");
            expect_event(bridge.next_event(), ev::channel_to_frontend, "{}");
        } else {
            orvex::web_helper_com::inject_pipe_read_errors(EIO, 1000);
            bridge.request("[UPDATE]");
            EXPECT_EQ(pipe->read_line(), "[UPDATE]");
            pipe->write("{}");
        }
        expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_did_not_start);
        orvex::web_helper_com::inject_pipe_read_errors(0, 0);
        ASSERT_TRUE(
            log.wait_count("Async Thread stopped, waiting for next startup request...", ++ended));
        EXPECT_EQ(case_log.count(relay_line(c.logged)), 2u);

        bridge.start()->answer();
        pipe.emplace(helper.accept());
        expect_event(bridge.next_event(), ev::helper_ready_channel, hp::helper_ready);
    }
    log = LogReader();  // the fixture's end counts from here
}

TEST_F(RelayConnection, WaitingForASlowReplyKeepsTheProcessNearIdle) {
    bridge.request("[UPDATE]");
    EXPECT_EQ(pipe->read_line(), "[UPDATE]");
    // The request is written and the reply not there: the relay connection waits for readable.
    timespec before{}, after{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    auto window = 400ms;
    std::this_thread::sleep_for(window);  // the measured window, not a synchronisation
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    double used_ms = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
    std::printf("CPU time while waiting %lld ms for a reply: %.2f ms\n",
                static_cast<long long>(window.count()), used_ms);
    // A relay connection spinning on the always-writable pipe would burn the whole window.
    EXPECT_LT(used_ms, 100.0);
    EXPECT_FALSE(bridge.try_event());
    pipe->write("{}");
    expect_event(bridge.next_event(), ev::channel_to_frontend, "{}");
}

TEST_F(RelayConnection, LogHoldsRequestKindsButNoRequestJson) {
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"[DOWNLOAD]_{\"WebUrl\":\"http://127.0.0.1:8091/f.zip\",\"Token\":\"eyJ.secret_one\"}",
         "request: [DOWNLOAD]"},
        {"[PATCH_PATH]_{\"PatchPath\":{},\"Token\":\"eyJ.secret_two\"}", "request: [PATCH"},
        {"[CONTINUE]_{\"Token\":\"eyJ.secret_three\",\"ThreadAmount\":4}", "request: [CONTINUE]"},
        {"{\"Token\":\"eyJ.secret_four\"}", "request: "},
        {"[UPDATE]", "request: [UPDATE]"},
    };
    std::vector<std::string> wanted;
    for (const auto& [text, logged] : requests) {
        bridge.request(text);
        EXPECT_EQ(pipe->read_line(), text);
        pipe->write("{\"StatusCode\":0}");
        expect_event(bridge.next_event(), ev::channel_to_frontend, "{\"StatusCode\":0}");
        wanted.push_back(relay_line(logged));
    }
    std::vector<std::string> logged;
    const std::string mark = relay_line("request: ");
    for (const auto& line : log.lines()) {
        auto at = line.find(mark);
        if (at != std::string::npos) logged.push_back(line.substr(at));
    }
    EXPECT_EQ(logged, wanted);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("Token"), std::string::npos) << line;
        EXPECT_EQ(line.find("WebUrl"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace orvex::bridge_test
