#include "platform/file_manager.hpp"

#include <gio/gio.h>

#include "platform/spawn.hpp"

namespace orvex::platform {
namespace {

struct Request {
    std::string method;
    std::string uri;
    std::filesystem::path fallback;
    OpenFailed on_failure;
};

void fallback_open(const std::filesystem::path& folder, const OpenFailed& on_failure) {
    SpawnResult started = spawn_detached("/usr/bin/xdg-open", {folder.string()});
    if (!started && on_failure) on_failure("xdg-open: " + started.error());
}

void on_reply(GObject* source, GAsyncResult* res, gpointer data) {
    auto* req = static_cast<Request*>(data);
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (reply) g_variant_unref(reply);
    if (err) {
        g_error_free(err);
        fallback_open(req->fallback, req->on_failure);
    }
    delete req;
}

// The file manager's D-Bus interface where a desktop offers it, else xdg-open of the folder.
void call_file_manager(const char* method, const std::filesystem::path& target,
                       const std::filesystem::path& folder, OpenFailed on_failure) {
    // Without a session bus the bus library would start a bus daemon of its own and wait for it,
    // on the event-loop thread: no file manager answers there anyway.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
        fallback_open(folder, on_failure);
        return;
    }
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        fallback_open(folder, on_failure);
        return;
    }
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
    if (!uri) {
        g_object_unref(bus);
        fallback_open(folder, on_failure);
        return;
    }
    const gchar* uris[] = {uri, nullptr};
    auto* req = new Request{method, uri, folder, std::move(on_failure)};
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", method,
                           g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_reply, req);
    g_free(uri);
    g_object_unref(bus);
}

}  // namespace

void show_folder(const std::filesystem::path& folder, OpenFailed on_failure) {
    call_file_manager("ShowFolders", folder, folder, std::move(on_failure));
}

void show_item(const std::filesystem::path& file) {
    call_file_manager("ShowItems", file, file.parent_path(), nullptr);
}

}  // namespace orvex::platform
