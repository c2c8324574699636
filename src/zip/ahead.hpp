// Work done ahead on worker threads and taken in order: job i runs while the caller still uses
// the results before it. At most a window of jobs and a budget of bytes are in flight, but for the
// job the caller takes next, which may always run. When the caller stops taking (an early end),
// queued jobs are dropped and running ones are told to stop.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace orvex::zip {

// The CPUs this process may run on (its affinity mask).
unsigned usable_cpus();

template <typename T>
class Ahead {
  public:
    // `costs[i]`: the bytes job i holds while in flight; `work(i, stop)`: the job (it must not
    // throw); `stop` is set when its result is no longer wanted.
    using Work = std::function<T(std::size_t, const std::atomic<bool>& stop)>;
    Ahead(std::vector<std::uint64_t> costs, Work work,
          std::uint64_t budget = std::uint64_t{256} << 20)
        : costs_(std::move(costs)), work_(std::move(work)), budget_(budget), slots_(costs_.size()) {
        // Little work is done by the caller itself: starting threads would cost more.
        std::uint64_t total = 0;
        for (std::uint64_t c : costs_) total += c;
        if (total < inline_limit) return;
        unsigned n = std::clamp(usable_cpus(), 1u, 8u);
        // Mostly the byte budget limits what is in flight: a large job must not leave the other
        // workers idle behind it.
        window_ = std::max<std::size_t>(64, 4 * n);
        n = static_cast<unsigned>(std::min<std::size_t>(n, costs_.size()));
        for (unsigned i = 0; i < n; ++i) {
            // Out of threads (a process limit, say): fewer workers do it, or none, and then the
            // caller does each job itself when it takes it.
            try {
                workers_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~Ahead() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
            cancel_.store(true);
        }
        cv_.notify_all();
        for (auto& w : workers_) w.join();
    }
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    // The next result in order, once it is ready.
    T take() {
        if (workers_.empty()) return work_(taken_++, cancel_);
        std::unique_lock lock(m_);
        std::size_t i = taken_;
        cv_.wait(lock, [&] { return slots_[i].has_value(); });
        T out = std::move(*slots_[i]);
        slots_[i].reset();
        in_flight_ -= costs_[i];
        ++taken_;
        lock.unlock();
        cv_.notify_all();
        return out;
    }

  private:
    static constexpr std::uint64_t inline_limit = std::uint64_t{4} << 20;

    bool may_start() const {
        return next_ < costs_.size() && next_ < taken_ + window_ &&
               (next_ == taken_ || in_flight_ + costs_[next_] <= budget_);
    }

    void run() {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return stop_ || next_ == costs_.size() || may_start(); });
                if (stop_ || next_ == costs_.size()) return;
                i = next_++;
                in_flight_ += costs_[i];
            }
            T value = work_(i, cancel_);
            {
                std::lock_guard lock(m_);
                slots_[i].emplace(std::move(value));
            }
            cv_.notify_all();
        }
    }

    std::vector<std::uint64_t> costs_;
    Work work_;
    std::uint64_t budget_;
    std::vector<std::optional<T>> slots_;
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t next_ = 0, taken_ = 0, window_ = 2;
    std::uint64_t in_flight_ = 0;
    bool stop_ = false;
    std::atomic<bool> cancel_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace orvex::zip
