// Removing a folder tree without ever following a symbolic link, also when the tree changes while
// it is removed (each step works relative to an opened folder, never by path).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "result/expected.hpp"

namespace orvex::platform {

// Removes the folder `path` with everything below it, depth first; links inside are removed as
// links. A `path` that is itself a link is removed as a link, however it is spelled ("link/",
// "link/.", "link/sub/.." all name the link). A missing path or a file fails and nothing is
// removed. Stops at the first failure (what was removed stays removed). The error
// text on failure ("No such file or directory (os error 2)").
Status remove_tree(const std::filesystem::path& path);

}  // namespace orvex::platform
