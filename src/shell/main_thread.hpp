// The main thread, where everything that touches GTK and WebKit runs, and the one way onto it from
// other threads: work posted here runs on the main loop in the order it was posted.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace orvex::shell::impl {

class MainThread {
  public:
    // Main thread: the thread that constructs it is the main thread from then on.
    MainThread() : id_(std::this_thread::get_id()) {}
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    // Any thread.
    bool is_current() const { return std::this_thread::get_id() == id_; }

    // Any thread: runs `fn` on the main loop after the work posted before it.
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(fn));
        if (!scheduled_) {
            scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::drain, this, nullptr);
        }
    }

    // Any thread: runs `fn` on the main thread and answers its result; from another thread it waits
    // for it.
    template <typename F>
    auto call(F&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (is_current()) return fn();
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

  private:
    static gboolean drain(gpointer self_ptr) {
        auto* self = static_cast<MainThread*>(self_ptr);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self->mutex_);
            batch.swap(self->items_);
            self->scheduled_ = false;
        }
        for (auto& fn : batch) fn();
        return G_SOURCE_REMOVE;
    }

    const std::thread::id id_;
    std::mutex mutex_;
    std::deque<std::function<void()>> items_;
    bool scheduled_ = false;
};

}  // namespace orvex::shell::impl
