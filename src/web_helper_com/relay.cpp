// The relay connection: the web helper thread, the pipe's connect loop, the ready report and the
// request loop. The pipe is the helper's Unix stream socket; "busy" is a full listen backlog.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <variant>

#include "logging/logging.hpp"
#include "platform/dirs.hpp"
#include "platform/os_error.hpp"
#include "platform/spawn.hpp"
#include "protocol/events.hpp"
#include "protocol/helper.hpp"
#include "utils/runtime.hpp"
#include "utils/utf8.hpp"
#include "web_helper_com/web_helper_com.hpp"

namespace orvex::web_helper_com {
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hp = orvex::helper_protocol;
using asio::as_tuple;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;
using boost::system::error_code;
using orvex::events::channel_to_frontend;
using orvex::events::helper_ready_channel;

namespace {

constexpr auto target = logging::target::web_helper_com;
constexpr auto connect_interval = std::chrono::milliseconds(50);

// The web helper thread is never waited for: its handle is let go on every way out.
class DetachedThread {
  public:
    explicit DetachedThread(std::thread t) : thread_(std::move(t)) {}
    DetachedThread(const DetachedThread&) = delete;
    DetachedThread& operator=(const DetachedThread&) = delete;
    ~DetachedThread() {
        if (thread_.joinable()) thread_.detach();
    }

  private:
    std::thread thread_;
};

enum class Opened { yes, busy, no };

// One open attempt as a client, without waiting.
Opened open_pipe(const std::optional<fs::path>& pipe, Socket& client) {
    if (!pipe) return Opened::no;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = pipe->string();
    if (path.size() >= sizeof addr.sun_path) return Opened::no;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Opened::no;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        return err == EAGAIN ? Opened::busy : Opened::no;
    }
    // Requests carry the user's token: only a helper running as our own user may have them.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
        ::close(fd);
        return Opened::no;
    }
    error_code ec;
    client.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return Opened::no;
    }
    // Reads and writes report "would block" instead of waiting inside Asio.
    client.non_blocking(true, ec);
    if (ec) {
        client.close(ec);
        return Opened::no;
    }
    return Opened::yes;
}

struct Ready {
    bool readable = false;
    bool writable = false;
};

// What the pipe is ready for right now, of the directions asked about; without waiting.
Ready ready_now(Socket& pipe, bool read, bool write) {
    pollfd state{pipe.native_handle(), 0, 0};
    if (read) state.events |= POLLIN | POLLRDHUP;
    if (write) state.events |= POLLOUT;
    Ready ready;
    if (::poll(&state, 1, 0) > 0) {
        ready.readable = read && (state.revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP));
        ready.writable = write && (state.revents & (POLLOUT | POLLERR));
    }
    return ready;
}

std::atomic<int> injected_read_errors{0};
std::atomic<int> injected_read_error{0};

// One read of the pipe, or one injected failure while some are left.
std::size_t read_pipe(Socket& pipe, asio::mutable_buffer buffer, error_code& ec) {
    for (int left = injected_read_errors.load(); left > 0;) {
        if (injected_read_errors.compare_exchange_weak(left, left - 1)) {
            ec = error_code(injected_read_error.load(), boost::system::system_category());
            return 0;
        }
    }
    return pipe.read_some(buffer, ec);
}

// How handling one request ended.
enum class Handled { done, pipe_ended, failed };

// Relays one request: reads (when a read is due and the pipe is readable) before it writes, in
// every pass, until both are done. Waits only for the directions still due.
asio::awaitable<Handled> relay_request(Socket& pipe, const std::string& request,
                                       const Sender<FrontendEvent>& events) {
    using namespace asio::experimental::awaitable_operators;
    const std::string out = request + '\n';
    std::size_t written = 0;
    bool write_done = false;
    bool read_done = false;
    // The last error of each direction: the same error twice means the pipe is gone for good.
    std::optional<error_code> read_error, write_error;

    while (!(write_done && read_done)) {
        // Readiness of the directions still due, as of now: a reply already waiting is read
        // before the request is written (a wait below may report writable alone when both are
        // ready). Only when nothing due is ready does the pass wait, and only for what is due.
        Ready ready = ready_now(pipe, !read_done, !write_done);
        if (!ready.readable && !ready.writable) {
            try {
                if (!read_done && !write_done) {
                    auto first = co_await (pipe.async_wait(Socket::wait_read, use_awaitable) ||
                                           pipe.async_wait(Socket::wait_write, use_awaitable));
                    ready.readable = first.index() == 0;
                    ready.writable = first.index() == 1;
                } else if (!read_done) {
                    co_await pipe.async_wait(Socket::wait_read, use_awaitable);
                    ready.readable = true;
                } else {
                    co_await pipe.async_wait(Socket::wait_write, use_awaitable);
                    ready.writable = true;
                }
            } catch (const std::exception&) {
                co_return Handled::failed;
            }
            Ready also = ready_now(pipe, !read_done, !write_done);
            ready.readable = ready.readable || also.readable;
            ready.writable = ready.writable || also.writable;
        }
        const bool readable = ready.readable;
        const bool writable = ready.writable;

        if (!read_done && readable) {
            std::array<char, hp::max_reply_bytes> buffer{};
            error_code ec;
            const std::size_t n = read_pipe(pipe, asio::buffer(buffer), ec);
            if (!ec || ec == asio::error::eof) {
                // The helper ended before it was given the request: the interface learns that
                // it cannot have acted on it (an empty reply would leave that open).
                const bool unwritten = ec == asio::error::eof && n == 0 && !write_done;
                FrontendEvent reply{channel_to_frontend,
                                    unwritten
                                        ? std::string(hp::request_not_written)
                                        : utils::to_utf8_lossy(std::string_view(buffer.data(), n))};
                if (events.try_send(std::move(reply)) != SendStatus::sent)
                    co_return Handled::failed;
                read_done = true;
                // End of data: the helper has closed its end, nothing more will come.
                if (ec) co_return Handled::pipe_ended;
            } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
                continue;
            } else {
                logging::info(target, "error while reading: " + platform::os_error_text(ec));
                if (read_error == ec) co_return Handled::pipe_ended;
                read_error = ec;
            }
        }

        if (!write_done && writable) {
            error_code ec;
            while (written < out.size() && !ec) {
                written +=
                    pipe.write_some(asio::buffer(out.data() + written, out.size() - written), ec);
            }
            if (written == out.size()) {
                write_done = true;
            } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
                continue;
            } else {
                logging::info(target, "error while writing: " + platform::os_error_text(ec));
                if (write_error == ec) co_return Handled::pipe_ended;
                write_error = ec;
            }
        }
    }
    co_return Handled::done;
}

}  // namespace

void inject_pipe_read_errors(int error, int count) {
    injected_read_error = error;
    injected_read_errors = count;
}

void start_web_helper(fs::path helper) {
    logging::info(target, "fn: start web helper");
    // The exit status (-1 when the helper could not start) is not looked at.
    (void)platform::spawn_and_wait(helper, {});
    logging::info(target, "fn: started web helper");
}

void web_helper_thread(fs::path helper, Sender<std::string> status) {
    start_web_helper(std::move(helper));
    error_code ec;
    try {
        auto sent = asio::co_spawn(
            utils::runtime(),
            [&status]() -> asio::awaitable<error_code> {
                auto result = co_await status.async_send(std::string(hp::helper_did_not_start),
                                                         as_tuple(use_awaitable));
                co_return std::get<0>(result);
            },
            asio::use_future);
        ec = sent.get();
    } catch (const std::exception&) {
        ec = asio::experimental::error::channel_closed;
    }
    if (!ec) {
        logging::info(target, "Helper stopped: ...");
    } else {
        logging::info(target, "Helper error: channel closed");
    }
    logging::info(target, "outside of async call: start web helper thread");
}

asio::awaitable<orvex::Status> async_pipe_connection(Receiver<std::string> requests,
                                                     Sender<FrontendEvent> events,
                                                     fs::path helper) {
    logging::info(target, "called async_pipe_connection on windows!");
    auto status_channel = make_channel<std::string>(1);
    Receiver<std::string> status = std::move(status_channel.second);
    logging::info(target, "spawn process");
    std::optional<DetachedThread> helper_thread;
    try {
        helper_thread.emplace(std::thread(web_helper_thread, helper, status_channel.first));
    } catch (const std::system_error&) {
        // No thread, no start: reported as a helper that did not start.
        status_channel.first.try_send(std::string(hp::helper_did_not_start));
    }
    status_channel.first = {};
    logging::info(target, "outside of async call - start web helper");
    logging::info(target, "before: try to connect");

    auto ex = co_await asio::this_coro::executor;
    Socket pipe(ex);
    const auto pipe_file = platform::pipe_path();
    asio::steady_timer timer(ex);
    for (;;) {
        const Opened opened = open_pipe(pipe_file, pipe);
        if (opened == Opened::yes) break;
        if (opened == Opened::busy) {
            logging::info(target, "pipe is busy error");
        } else if (auto message = status.try_receive()) {
            logging::info(target,
                          "Message from Web Helper, while waiting for start up: " + *message);
            if (*message == hp::helper_did_not_start) {
                logging::info(target,
                              "Web Helper failed during StartUp or user denied Admin "
                              "Permissions...leave loop");
                FrontendEvent report{helper_ready_channel, std::string(hp::helper_did_not_start)};
                if (events.try_send(std::move(report)) != SendStatus::sent) {
                    co_return unexpected(std::string("sending on a disconnected channel"));
                }
                co_return orvex::Status();
            }
        }
        timer.expires_after(connect_interval);
        auto waited = co_await timer.async_wait(as_tuple(use_awaitable));
        if (std::get<0>(waited)) co_return unexpected(platform::os_error_text(std::get<0>(waited)));
    }

    logging::info(target, "connected to pipe client");
    logging::info(target, "Connected pipe to Web Helper");
    FrontendEvent ready{helper_ready_channel, std::string(hp::helper_ready)};
    if (events.try_send(std::move(ready)) == SendStatus::sent) {
        logging::info(target, "Send helper ready status successfully");
    } else {
        logging::error(target,
                       "Failed during helper ready status transmission\n -> sending on a "
                       "disconnected channel");
    }

    for (;;) {
        auto next = co_await requests.async_receive(as_tuple(use_awaitable));
        if (std::get<0>(next)) co_return orvex::Status();  // no sender left
        std::string request = std::move(std::get<1>(next));
        logging::info(target, "request: " + std::string(request_kind(request)));
        if (request.find(hp::stop_helper_process) != std::string::npos) {
            logging::info(target, "Terminating async Helper Process");
            co_return orvex::Status();  // the pipe closes with `pipe`, nothing written
        }
        switch (co_await relay_request(pipe, request, events)) {
            case Handled::done:
                break;
            case Handled::pipe_ended: {
                // The helper is gone. What still waits was meant for it: the next helper must
                // get the requests made for it only. Then the interface learns of the end by
                // the report the helper thread makes for every end of the helper.
                std::size_t dropped = 0;
                while (requests.try_receive()) ++dropped;
                logging::info(target, "Web Helper ended, dropped " + std::to_string(dropped) +
                                          " waiting requests");
                FrontendEvent gone{helper_ready_channel, std::string(hp::helper_did_not_start)};
                if (events.try_send(std::move(gone)) != SendStatus::sent)
                    co_return unexpected(std::string("sending on a disconnected channel"));
                co_return unexpected(std::string("the pipe has ended"));
            }
            case Handled::failed:
                co_return unexpected(std::string("relaying a request failed"));
        }
    }
}

}  // namespace orvex::web_helper_com
