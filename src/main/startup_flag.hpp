// The start-up flag: false at process start, set once the interface has booted. A page that finds
// it set knows it was reloaded inside a running launcher.
#pragma once

namespace orvex::main {

bool get_startup_value();
void set_startup_value();

}  // namespace orvex::main
