// The async runtime: one Boost.Asio thread pool (4 workers) for the long-lived tasks and the
// asynchronous commands. No wait may hold a worker: await channels and timers instead.
#pragma once

#include <boost/asio/thread_pool.hpp>

namespace orvex::utils {

inline constexpr int runtime_workers = 4;

// The process-wide runtime, created on first use.
boost::asio::thread_pool& runtime();

}  // namespace orvex::utils
