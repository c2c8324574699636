// The bridge's commands, the start-up loop, the event forwarder and the reply decoding.
#include "web_helper_com/web_helper_com.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "protocol/helper.hpp"

namespace orvex::web_helper_com {
namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

// The request and event channels are unbounded (capacity 0), so their try_send never reports full.
// The start-up channel has one slot: a second start request waits in async_send until the loop has
// taken the first.
BridgeChannels make_bridge_channels() {
    BridgeChannels c;
    std::tie(c.process_input_tx, c.process_input_rx) = make_channel<std::string>(0);
    std::tie(c.frontend_event_tx, c.frontend_event_rx) = make_channel<FrontendEvent>(0);
    std::tie(c.startup_tx, c.startup_rx) = make_channel<std::string>(1);
    return c;
}

// The lock serialises concurrent callers, so requests enter the channel in lock order. A failure
// here can only mean no receiver is left. AsyncUnlock releases the lock even if the coroutine is
// destroyed.
asio::awaitable<orvex::Status> channel_to_backend(std::string message, AsyncProcInputTx& state) {
    co_await state.mutex.async_lock(use_awaitable);
    AsyncUnlock unlock(state.mutex);
    if (state.sender.try_send(std::move(message)) != SendStatus::sent) {
        co_return unexpected(std::string("sending on a disconnected channel"));
    }
    co_return orvex::Status();
}

// The lock is held across the send, so a caller that finds the slot taken keeps later callers
// queued behind it. The send completes with an error only when no receiver is left.
asio::awaitable<orvex::Status> start_async_thread(std::string message, AsyncStartUpTx& state) {
    co_await state.mutex.async_lock(use_awaitable);
    AsyncUnlock unlock(state.mutex);
    auto sent = co_await state.sender.async_send(std::move(message), as_tuple(use_awaitable));
    if (std::get<0>(sent)) co_return unexpected(std::string("channel closed"));
    co_return orvex::Status();
}

asio::awaitable<void> startup_channel_loop(Receiver<std::string> startup,
                                           Receiver<std::string> requests,
                                           Sender<FrontendEvent> events,
                                           std::filesystem::path helper) {
    logging::info(logging::target::app, "Setup StartUp Channel");
    // Each start message runs one whole relay connection before the next message is taken. The
    // loop keeps its own request receiver and event sender, so those channels stay connected
    // between connections.
    for (;;) {
        auto next = co_await startup.async_receive(as_tuple(use_awaitable));
        // Only when every sender is gone, which AsyncStartUpTx never lets happen while it lives.
        if (std::get<0>(next)) co_return;
        logging::info(logging::target::app, "Called startup input via " + std::get<1>(next));
        try {
            (void)co_await async_pipe_connection(requests, events, helper);
        } catch (const std::exception&) {
            // A relay connection that failed in an unforeseen way ends like any other: the loop
            // must stay ready for the next start request.
        }
        logging::info(logging::target::app,
                      "Async Thread stopped, waiting for next startup request...");
    }
}

// Events reach the frontend one at a time, in the order they were sent.
asio::awaitable<void> forward_events_to_ui(Receiver<FrontendEvent> events, shell::AppHandle& app) {
    for (;;) {
        auto next = co_await events.async_receive(as_tuple(use_awaitable));
        if (std::get<0>(next)) co_return;  // no sender left: nothing can arrive any more
        FrontendEvent& event = std::get<1>(next);
        send_to_frontend(std::move(event.payload), event.name, app);
    }
}

void send_to_frontend(std::string payload, events::Event event, shell::AppHandle& app) {
    constexpr auto target = logging::target::web_helper_com;
    // Only one trailing newline is removed; for example, "ok\n\n" becomes "ok\n". The payload is
    // emitted as a JSON string, and a failed emit is only logged.
    if (!payload.empty() && payload.back() == '\n') payload.pop_back();
    logging::info(target,
                  "send via " + std::string(event.text()) + "-channel to fronted: " + payload);
    if (auto emitted = app.emit(event, nlohmann::json(payload)); !emitted) {
        logging::info(target, "Emit_all failed due to: " + emitted.error());
    } else {
        logging::info(target, "Emit_all succeeded");
    }
}

std::string_view request_kind(std::string_view request) {
    // The trailing '\0' ends the character set. If neither other character occurs, find_first_of
    // returns npos and the whole request is the kind; for example, "open{...}" gives "open".
    constexpr char kind_ends[] = {helper_protocol::record_separator, '{', '\0'};
    return request.substr(0, request.find_first_of(kind_ends));
}

}  // namespace orvex::web_helper_com
