// The events the native side emits to the pages, each name written once. The interface's list
// (EVENTS in ui/src/bridge/commands.js) is checked against `all` by the interface_contract test.
#pragma once

#include <array>
#include <string_view>

namespace orvex::events {

// A reply of the web helper, to every window.
inline constexpr std::string_view channel_to_frontend = "channelToFrontend";
// The web helper's start answer (helper_protocol::helper_ready or helper_did_not_start), to every
// window.
inline constexpr std::string_view helper_ready_channel = "helperReadyChannel";
// One fixed disk {name, mount_point, total_space, available_space}, to the window that asked.
inline constexpr std::string_view disk_channel = "diskChannel";
// An unpack that would overwrite a scenario {source, target}, to the window that asked.
inline constexpr std::string_view file_already_exists = "file-already-exists";
// The tray's items: each has the id of the event it emits, to every window.
inline constexpr std::string_view start_default = "start-default";
inline constexpr std::string_view terminate_app = "terminate-app";
// Files dropped on a window (their paths), to that window. The shell's page script names it too.
inline constexpr std::string_view file_drop = "orvex://file-drop";

inline constexpr std::array all{
    channel_to_frontend, helper_ready_channel, disk_channel, file_already_exists,
    start_default,       terminate_app,        file_drop};

}  // namespace orvex::events
