// Removing a folder tree without ever following a symbolic link or entering another mount, also
// when the tree changes while it is removed (each step works relative to an opened folder, never
// by path), at any depth with a few descriptors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "result/expected.hpp"

namespace orvex::platform {

// Why a removal stopped: the errno of the failure, or a refusal of the folder as a whole.
struct RemoveFailure {
    int error = 0;
    bool refused = false;  // the file-system root, the home folder or a folder above it
};

// The text of a refusal.
inline constexpr const char* remove_refused_text =
    "Refusing to remove the file-system root, the home folder or a folder above it";

// Removes the folder `path` with everything below it, depth first; links inside are removed as
// links. A `path` that is itself a link is removed as a link, however it is spelled ("link/",
// "link/.", "link/sub/.." all name the link). A missing path or a file fails and nothing is
// removed; so do the file-system root, the home folder and every folder above it. A mount inside
// the tree (a folder or a file with another file system, or a bind mount of this one) is left as
// it is with what it shows, the rest is removed and the removal fails with EBUSY. Any other
// failure stops it (what was removed stays removed).
Expected<void, RemoveFailure> remove_folder_tree(const std::filesystem::path& path);

// The same with the error text as the launcher logs it ("No such file or directory (os error 2)").
Status remove_tree(const std::filesystem::path& path);

}  // namespace orvex::platform
