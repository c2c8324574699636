// Work done ahead on worker threads and taken in order: job i runs while the caller still uses
// the results before it. At most a window of jobs and a budget of bytes are in flight, but for the
// job the caller takes next, which may always run. When the caller stops taking (an early end),
// queued jobs are dropped and running ones are told to stop.
//
// A job may hand parts of its own work to threads that have nothing else to do (Team::share): a
// large job then does not leave the other workers idle behind it. Parts come before new jobs, and
// the caller helps with them while it waits.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "zip/zip.hpp"

namespace orvex::zip {

// The CPUs this process may run on (its affinity mask).
unsigned usable_cpus();

// What a job is given to share its work.
class Team {
  public:
    // Calls part(0) to part(n - 1), on this thread and on any idle one, and returns once all
    // have run; a part must not throw. Once the job's result is no longer wanted, the parts not
    // yet begun are skipped.
    virtual void share(std::size_t n, const std::function<void(std::size_t)>& part) = 0;

  protected:
    ~Team() = default;
};

template <typename T>
class Ahead : private Team {
  public:
    // `costs[i]`: the bytes job i holds while in flight; `work(i, stop, team)`: the job (it must
    // not throw); `stop` is set when its result is no longer wanted.
    using Work = std::function<T(std::size_t, const std::atomic<bool>& stop, Team& team)>;
    Ahead(std::vector<std::uint64_t> costs, Work work,
          std::uint64_t budget = std::uint64_t{256} << 20)
        : costs_(std::move(costs)), work_(std::move(work)), budget_(budget), slots_(costs_.size()) {
        // Little work is done by the caller itself: starting threads would cost more.
        std::uint64_t total = 0;
        for (std::uint64_t c : costs_) total += c;
        if (total < inline_limit) return;
        // Not fewer workers than CPUs even for few jobs: their parts keep the others busy.
        unsigned n = std::clamp(usable_cpus(), 1u, 8u);
        // Mostly the byte budget limits what is in flight: a large job must not leave the other
        // workers idle behind it.
        window_ = std::max<std::size_t>(64, 4 * n);
        for (unsigned i = 0; i < n; ++i) {
            // Out of threads (a process limit, say): fewer workers do it, or none, and then the
            // caller does each job itself when it takes it.
            try {
                workers_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                break;
            } catch (const std::bad_alloc&) {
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
        if (workers_.empty()) return work_(taken_++, cancel_, *this);
        std::unique_lock lock(m_);
        std::size_t i = taken_;
        for (;;) {
            cv_.wait(lock, [&] { return slots_[i].has_value() || !groups_.empty(); });
            if (slots_[i].has_value()) break;
            run_part(lock);
        }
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

    // The parts of one share() call; it lives on the stack of that call.
    struct Group {
        const std::function<void(std::size_t)>* part;
        std::size_t n, next = 0, done = 0;
    };

    bool may_start() const {
        return next_ < costs_.size() && next_ < taken_ + window_ &&
               (next_ == taken_ || in_flight_ + costs_[next_] <= budget_);
    }

    // Runs the next part of the oldest group (there must be one), with `lock` released meanwhile.
    void run_part(std::unique_lock<std::mutex>& lock) {
        Group& g = *groups_.front();
        std::size_t k = g.next++;
        if (g.next == g.n) groups_.pop_front();
        lock.unlock();
        if (!cancel_.load()) (*g.part)(k);
        lock.lock();
        // The group may end with this part: its owner waits for that.
        if (++g.done == g.n) cv_.notify_all();
    }

    void share(std::size_t n, const std::function<void(std::size_t)>& part) override {
        if (workers_.empty() || n < 2) {
            for (std::size_t k = 0; k < n && !cancel_.load(); ++k) part(k);
            return;
        }
        Group g{&part, n};
        std::unique_lock lock(m_);
        groups_.push_back(&g);
        cv_.notify_all();
        // The owner works on its own parts only, so that it is never held up by someone else's.
        while (g.next < g.n) {
            std::size_t k = g.next++;
            if (g.next == g.n) groups_.erase(std::find(groups_.begin(), groups_.end(), &g));
            lock.unlock();
            if (!cancel_.load()) part(k);
            lock.lock();
            ++g.done;
        }
        cv_.wait(lock, [&] { return g.done == g.n; });
    }

    void run() {
        ThreadScope codecs;  // the codecs' state lives as long as the worker
        std::unique_lock lock(m_);
        for (;;) {
            // A worker stays while jobs run: their parts may still come.
            cv_.wait(lock, [&] {
                return stop_ || !groups_.empty() || may_start() ||
                       (next_ == costs_.size() && running_ == 0);
            });
            if (!groups_.empty()) {
                run_part(lock);
                continue;
            }
            if (stop_ || !may_start()) return;
            std::size_t i = next_++;
            in_flight_ += costs_[i];
            ++running_;
            lock.unlock();
            T value = work_(i, cancel_, *this);
            lock.lock();
            slots_[i].emplace(std::move(value));
            --running_;
            cv_.notify_all();
        }
    }

    std::vector<std::uint64_t> costs_;
    Work work_;
    std::uint64_t budget_;
    std::vector<std::optional<T>> slots_;
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t next_ = 0, taken_ = 0, window_ = 2, running_ = 0;
    std::uint64_t in_flight_ = 0;
    std::deque<Group*> groups_;  // groups with parts not yet begun, oldest first
    bool stop_ = false;
    std::atomic<bool> cancel_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace orvex::zip
