// File dialogs and desktop notifications: what the bridge's "dialog.*" and "notification.*"
// operations show the user. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/shell.hpp"

namespace orvex::shell::impl {

// A modal open dialog over `parent` as `options` ask (directory, multiple, title, defaultPath,
// filters). `responder` gets a path, a list of paths (multiple), or null when the user cancelled;
// the title is `product_name` unless the options give one.
void open_dialog(GtkWindow* parent, const nlohmann::json& options, const std::string& product_name,
                 std::shared_ptr<Responder> responder);

// Sends the notification from `app_name` and returns at once; without a session bus it is dropped.
void send_notification(const std::string& app_name, const std::string& title,
                       const std::string& body);

}  // namespace orvex::shell::impl
