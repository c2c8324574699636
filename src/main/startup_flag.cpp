/*
 * Keeps the start-up flag in an atomic, and nothing here ever clears it once it is set.
 */
#include "main/startup_flag.hpp"

#include <atomic>

namespace orvex::main {
namespace {
std::atomic<bool> startup_value{false};
}

bool get_startup_value() {
    return startup_value.load();
}
void set_startup_value() {
    startup_value.store(true);
}

}  // namespace orvex::main
