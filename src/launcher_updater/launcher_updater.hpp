// The launcher updater: fetched into the work folder ".temp-launcher-updater" of the user's private
// temporary folder, checked against the trusted updater key (signature.hpp), then started with the
// launcher's folder, the new version's address, the new version and our pid, and waited for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

namespace orvex::launcher_updater {

// The work folder; none when the user's temporary folder is missing or not private.
std::optional<std::filesystem::path> work_dir();

// Downloads the updater from `updater_download_path`, checks it and runs it with its four
// arguments. Completes once the updater has ended, or at once when anything before its start
// failed. The blocking part (download, check, start, wait) runs on a thread of its own, never on a
// runtime worker.
boost::asio::awaitable<void> download_launcher_updater(std::string updater_download_path,
                                                       std::string download_path,
                                                       std::string version);

// Removes the work folder with everything in it.
void delete_launcher_updater_dir();

}  // namespace orvex::launcher_updater
