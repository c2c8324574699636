// Channels and an async mutex for the helper bridge, built on Boost.Asio completion handlers.
//
// A channel counts its sending and its receiving handles (each copy is one more handle): a send
// fails once no receiver is left, a receive fails once the queue is empty and no sender is left.
// Nothing is ever closed, so no queued value is lost while a receiver lives (an Asio channel's
// close() drops a value still in its buffer). A waiting operation holds no thread: it is a stored
// completion handler, posted to its own executor once it can finish.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvex::web_helper_com {

enum class SendStatus { sent, full, disconnected };

namespace detail {

// A stored completion handler: complete() posts it, with its arguments, to its own executor.
template <typename... Args>
class Completion {
  public:
    virtual ~Completion() = default;
    virtual void complete(Args... args) = 0;
};

template <typename Handler, typename... Args>
class CompletionFor final : public Completion<Args...> {
  public:
    explicit CompletionFor(Handler handler)
        : work_(boost::asio::get_associated_executor(handler)), handler_(std::move(handler)) {}
    void complete(Args... args) override {
        auto ex = work_.get_executor();
        if constexpr (sizeof...(Args) == 0) {
            boost::asio::post(ex, std::move(handler_));
        } else {
            boost::asio::post(ex, boost::asio::append(std::move(handler_), std::move(args)...));
        }
        work_.reset();
    }

  private:
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
    Handler handler_;
};

template <typename... Args, typename Handler>
std::unique_ptr<Completion<Args...>> make_completion(Handler&& handler) {
    return std::make_unique<CompletionFor<std::decay_t<Handler>, Args...>>(
        std::forward<Handler>(handler));
}

inline boost::system::error_code channel_closed() {
    return boost::asio::experimental::error::channel_closed;
}

template <typename T>
struct ChannelState {
    using Received = Completion<boost::system::error_code, T>;
    using Sent = Completion<boost::system::error_code>;
    struct PendingSend {
        T value;
        std::unique_ptr<Sent> done;
    };

    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    bool full() const { return capacity != 0 && queue.size() >= capacity; }

    // Takes the front value and lets the first waiting sender into the freed slot; that sender's
    // completion is handed back to be run outside the lock.
    T pop(std::unique_ptr<Sent>& admitted) {
        T value = std::move(queue.front());
        queue.pop_front();
        if (!sending.empty()) {
            queue.push_back(std::move(sending.front().value));
            admitted = std::move(sending.front().done);
            sending.pop_front();
        }
        return value;
    }

    std::mutex mutex;
    const std::size_t capacity;  // 0: unbounded
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::deque<T> queue;
    std::deque<std::unique_ptr<Received>> receiving;
    std::deque<PendingSend> sending;
};

}  // namespace detail

template <typename T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Puts the value without waiting: full (bounded channel) or disconnected (no receiver left)
    // leave the channel unchanged.
    SendStatus try_send(T value) const {
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        if (s.receivers == 0) return SendStatus::disconnected;
        if (!s.receiving.empty()) {
            auto receiver = std::move(s.receiving.front());
            s.receiving.pop_front();
            lock.unlock();
            receiver->complete({}, std::move(value));
            return SendStatus::sent;
        }
        if (s.full()) return SendStatus::full;
        s.queue.push_back(std::move(value));
        return SendStatus::sent;
    }

    // Puts the value, waiting for a free slot; completes with channel_closed when no receiver is
    // left (also when the last one goes while this send waits). Waiting senders go in turn.
    template <typename Token>
    auto async_send(T value, Token&& token) const {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [](auto handler, std::shared_ptr<detail::ChannelState<T>> state, T value) {
                auto done = detail::make_completion<boost::system::error_code>(std::move(handler));
                auto& s = *state;
                std::unique_lock lock(s.mutex);
                if (s.receivers == 0) {
                    lock.unlock();
                    done->complete(detail::channel_closed());
                } else if (!s.receiving.empty()) {
                    auto receiver = std::move(s.receiving.front());
                    s.receiving.pop_front();
                    lock.unlock();
                    receiver->complete({}, std::move(value));
                    done->complete({});
                } else if (!s.full()) {
                    s.queue.push_back(std::move(value));
                    lock.unlock();
                    done->complete({});
                } else {
                    s.sending.push_back({std::move(value), std::move(done)});
                }
            },
            token, state_, std::move(value));
    }

  private:
    void release() {
        if (!state_) return;
        auto state = std::move(state_);
        std::deque<std::unique_ptr<typename detail::ChannelState<T>::Received>> waiting;
        {
            std::lock_guard lock(state->mutex);
            if (--state->senders == 0) waiting.swap(state->receiving);
        }
        for (auto& receiver : waiting) receiver->complete(detail::channel_closed(), T{});
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->receivers;
        }
    }
    Receiver(const Receiver& other) : Receiver(other.state_) {}
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    // The front value without waiting; none when the queue is empty.
    std::optional<T> try_receive() const {
        auto& s = *state_;
        std::unique_ptr<typename detail::ChannelState<T>::Sent> admitted;
        std::optional<T> value;
        {
            std::lock_guard lock(s.mutex);
            if (s.queue.empty()) return std::nullopt;
            value = s.pop(admitted);
        }
        if (admitted) admitted->complete({});
        return value;
    }

    // The next value in the order put; channel_closed once the queue is empty and no sender is
    // left. Each value goes to exactly one receiver; waiting receivers are served in turn.
    template <typename Token>
    auto async_receive(Token&& token) const {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, T)>(
            [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
                auto done =
                    detail::make_completion<boost::system::error_code, T>(std::move(handler));
                auto& s = *state;
                std::unique_ptr<typename detail::ChannelState<T>::Sent> admitted;
                std::unique_lock lock(s.mutex);
                if (!s.queue.empty()) {
                    T value = s.pop(admitted);
                    lock.unlock();
                    done->complete({}, std::move(value));
                    if (admitted) admitted->complete({});
                } else if (s.senders == 0) {
                    lock.unlock();
                    done->complete(detail::channel_closed(), T{});
                } else {
                    s.receiving.push_back(std::move(done));
                }
            },
            token, state_);
    }

  private:
    void release() {
        if (!state_) return;
        auto state = std::move(state_);
        std::deque<typename detail::ChannelState<T>::PendingSend> refused;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state->mutex);
            if (--state->receivers == 0) {
                refused.swap(state->sending);
                dropped.swap(state->queue);
            }
        }
        for (auto& pending : refused) pending.done->complete(detail::channel_closed());
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with `capacity` slots; 0 makes it unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// Hands the lock to waiting callers in the order they asked; a waiting caller holds no thread.
class AsyncMutex {
  public:
    template <typename Token>
    auto async_lock(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) {
                auto done = detail::make_completion<>(std::move(handler));
                std::unique_lock lock(mutex_);
                if (locked_) {
                    waiting_.push_back(std::move(done));
                    return;
                }
                locked_ = true;
                lock.unlock();
                done->complete();
            },
            token);
    }

    void unlock() {
        std::unique_ptr<detail::Completion<>> next;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        next->complete();  // the lock passes straight to the next caller
    }

    bool is_locked() const {
        std::lock_guard lock(mutex_);
        return locked_;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

  private:
    mutable std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::unique_ptr<detail::Completion<>>> waiting_;
};

// Unlocks when it goes out of scope (also when the coroutine holding it is destroyed).
class AsyncUnlock {
  public:
    explicit AsyncUnlock(AsyncMutex& mutex) : mutex_(&mutex) {}
    AsyncUnlock(const AsyncUnlock&) = delete;
    AsyncUnlock& operator=(const AsyncUnlock&) = delete;
    ~AsyncUnlock() { mutex_->unlock(); }

  private:
    AsyncMutex* mutex_;
};

}  // namespace orvex::web_helper_com
