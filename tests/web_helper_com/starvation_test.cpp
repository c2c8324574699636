// The bridge's long waits must not hold the runtime's workers: with the relay connection waiting
// for a request, the event forwarder waiting for an event and more start requests waiting than
// there are workers, the commands still run, and a request still makes the whole road. All
// workers but one are kept busy meanwhile (as by long commands): a bridge wait that held a worker
// would take the last one.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>

#include "bridge_fixture.hpp"
#include "utils/runtime.hpp"

namespace orvex::bridge_test {
namespace {

// Keeps n of the runtime's workers blocked until released (at the latest when it goes).
class BusyWorkers {
  public:
    explicit BusyWorkers(int n) : n_(n), released_(release_.get_future().share()) {
        for (int i = 0; i < n; ++i) {
            boost::asio::post(utils::runtime(), [this, released = released_] {
                ++busy_;
                released.wait();
            });
        }
    }
    ~BusyWorkers() { release(); }
    bool all_busy() {
        return wait_until([&] { return busy_ == n_; });
    }
    void release() {
        if (!done_) release_.set_value();
        done_ = true;
    }

  private:
    const int n_;
    std::promise<void> release_;
    std::shared_future<void> released_;
    std::atomic<int> busy_{0};
    bool done_ = false;
};

TEST(Starvation, CommandsCompleteWhileTheBridgeWaitsOnEveryWorker) {
    LogReader log;
    FakeHelper helper;
    const auto starts = scratch_dir() / "starvation-starts";
    Bridge bridge(quick_exit_helper(starts), true);
    auto& startup = bridge.startup_state();

    EXPECT_EQ(bridge.start()->answer(), nullptr);
    auto pipe = helper.accept();
    auto ready = bridge.app.wait_event(0);
    EXPECT_EQ(ready.event, "helperReadyChannel");
    EXPECT_EQ(ready.payload, "[HELPER_READY]");

    BusyWorkers busy(utils::runtime_workers - 1);
    ASSERT_TRUE(busy.all_busy());

    // Now the relay connection waits for a request and the forwarder for an event. Pile up start
    // requests: one in the slot, one waiting in the put with the lock, the rest for the lock;
    // together more waits than the runtime has workers.
    const int piled = utils::runtime_workers + 2;
    std::vector<std::shared_ptr<RecordingResponder>> starts_waiting;
    EXPECT_EQ(bridge.start("start-extra")->answer(), nullptr);
    for (int i = 0; i < piled; ++i) starts_waiting.push_back(bridge.start("start-waiting"));
    ASSERT_TRUE(wait_until([&] {
        return startup.mutex.is_locked() &&
               startup.mutex.waiting() == static_cast<std::size_t>(piled - 1);
    }));

    auto queued = bridge.invoke("channel_to_backend", "[UPDATE]");
    EXPECT_EQ(queued->answer(), nullptr);
    EXPECT_EQ(pipe.read_line(), "[UPDATE]");
    pipe.write("{\"StatusCode\":0}\n");
    auto reply = bridge.app.wait_event(1);
    EXPECT_EQ(reply.event, "channelToFrontend");
    EXPECT_EQ(reply.payload, "{\"StatusCode\":0}");  // one trailing line feed cut
    for (auto& waiting : starts_waiting) EXPECT_FALSE(waiting->settled());
    busy.release();

    // Let every piled start run its relay connection: without a pipe and with a helper that
    // exits at once, each ends with "[HELPER_DID_NOT_START]".
    helper.stop_listening();
    EXPECT_EQ(bridge.invoke("channel_to_backend", "[STOP_HELPER_PROCESS]")->answer(), nullptr);
    EXPECT_EQ(pipe.read_to_end(), "");
    for (auto& waiting : starts_waiting) EXPECT_EQ(waiting->answer(), nullptr);
    const std::size_t relays = 2 + piled;
    ASSERT_TRUE(
        log.wait_count("Async Thread stopped, waiting for next startup request...", relays));
    EXPECT_EQ(log.count("Called startup input via "), relays);
    for (std::size_t i = 2; i <= relays; ++i) {  // every relay after the first reports
        auto event = bridge.app.wait_event(i);
        EXPECT_EQ(event.event, "helperReadyChannel");
        EXPECT_EQ(event.payload, "[HELPER_DID_NOT_START]");
    }
    EXPECT_TRUE(
        log.contains("[app::web_helper_com::web_helper_com][INFO] send via "
                     "channelToFrontend-channel to fronted: {\"StatusCode\":0}"));
    EXPECT_TRUE(log.contains("[app::web_helper_com::web_helper_com][INFO] Emit_all succeeded"));
}

}  // namespace
}  // namespace orvex::bridge_test
