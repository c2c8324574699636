// The helper bridge: the channels between the interface's two bridge commands, the relay connection
// to the web helper and the windows; the start-up loop that runs one relay connection per start
// request; the event forwarder that emits what the relay connection reports.
//
// Every wait here is an awaited channel, lock, timer or socket readiness: none holds a worker of
// the async runtime, which also runs the commands that feed these very channels.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "web_helper_com/channel.hpp"

namespace orvex::web_helper_com {

// One event for the interface: its name and its payload.
struct FrontendEvent {
    events::Event name;
    std::string payload;
};

// The three channels of a run. process_input_channel and frontend_event_channel are unbounded;
// startup_channel holds one start request.
struct BridgeChannels {
    Sender<std::string> process_input_tx;
    Receiver<std::string> process_input_rx;
    Sender<FrontendEvent> frontend_event_tx;
    Receiver<FrontendEvent> frontend_event_rx;
    Sender<std::string> startup_tx;
    Receiver<std::string> startup_rx;
};
// Creates process_input_channel, frontend_event_channel and startup_channel, in this order.
BridgeChannels make_bridge_channels();

// Managed state: the sending end of process_input_channel behind an async mutex.
struct AsyncProcInputTx {
    explicit AsyncProcInputTx(Sender<std::string> tx) : sender(std::move(tx)) {}
    AsyncMutex mutex;
    Sender<std::string> sender;
};

// Managed state: the sending end of startup_channel behind an async mutex.
struct AsyncStartUpTx {
    explicit AsyncStartUpTx(Sender<std::string> tx) : sender(std::move(tx)) {}
    AsyncMutex mutex;
    Sender<std::string> sender;
};

// Command bodies. Each answers an error text that rejects the call, or nothing.
// Queues one request for the web helper; never waits for the relay or the helper.
boost::asio::awaitable<orvex::Status> channel_to_backend(std::string message,
                                                         AsyncProcInputTx& state);
// Queues one start request, waiting (lock held) for the channel's one slot.
boost::asio::awaitable<orvex::Status> start_async_thread(std::string message,
                                                         AsyncStartUpTx& state);

// Runs one relay connection per start request, one at a time; never ends while a start request
// can still arrive.
boost::asio::awaitable<void> startup_channel_loop(Receiver<std::string> startup,
                                                  Receiver<std::string> requests,
                                                  Sender<FrontendEvent> events,
                                                  std::filesystem::path helper);

// Emits every event of frontend_event_channel to all windows, in the order put.
boost::asio::awaitable<void> forward_events_to_ui(Receiver<FrontendEvent> events,
                                                  shell::AppHandle& app);

// Cuts one trailing line feed from the payload, logs it and emits it to all windows.
void send_to_frontend(std::string payload, events::Event event, shell::AppHandle& app);

// One relay connection: starts the web helper on its own thread, connects the pipe, reports the
// start status and relays requests and replies until the stop marker, the helper's failed start
// or the end of the pipe. Nothing on success, else what failed.
boost::asio::awaitable<orvex::Status> async_pipe_connection(Receiver<std::string> requests,
                                                            Sender<FrontendEvent> events,
                                                            std::filesystem::path helper);

// The web helper thread's body: starts the helper, waits for its end, then reports
// "[HELPER_DID_NOT_START]" on the relay connection's status channel.
void web_helper_thread(std::filesystem::path helper, Sender<std::string> status);

// Starts the web helper and returns once it has ended or could not start.
void start_web_helper(std::filesystem::path helper);

// Test seam: the next `count` reads of the pipe fail with the system error `error` without
// reading, as on a pipe whose reads keep failing. Nothing is injected unless this is called.
void inject_pipe_read_errors(int error, int count);

// What of a request may be logged: its kind, the text before the first "_". A text without a
// kind prefix stops at its first "{" too, so no JSON (which carries the user's token) is logged.
std::string_view request_kind(std::string_view request);

}  // namespace orvex::web_helper_com
