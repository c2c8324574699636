#include "utils/runtime.hpp"

namespace orvex::utils {

boost::asio::thread_pool& runtime() {
    // Never destroyed: tasks run until the process ends.
    static auto* pool = new boost::asio::thread_pool(runtime_workers);
    return *pool;
}

}  // namespace orvex::utils
