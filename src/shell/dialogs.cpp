/*
 * Shows the GTK open dialog a page asks for and sends desktop notifications over D-Bus.
 * open_dialog builds the chooser from the JSON options, hands the responder to the dialog's
 * response handler and returns at once. The page's promise is settled when the user answers, after
 * which the dialog is destroyed. send_notification likewise returns at once: the bus connection
 * and the Notify call are asynchronous, and their outcome is never reported back.
 */
#include "shell/dialogs.hpp"

namespace orvex::shell::impl {

using nlohmann::json;

void open_dialog(GtkWindow* parent, const json& options, const std::string& product_name,
                 std::shared_ptr<Responder> responder) {
    // value() gives false for an absent key, but a present key of another type makes nlohmann
    // throw a type_error.
    bool directory = options.value("directory", false);
    bool multiple = options.value("multiple", false);
    std::string title = options.contains("title") && options["title"].is_string()
                            ? options["title"].get<std::string>()
                            : product_name;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Open"),
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
        std::string def = options["defaultPath"].get<std::string>();
        // An existing directory opens the chooser inside it; any other text is taken as a file
        // name to preselect.
        if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), def.c_str());
        } else {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), def.c_str());
        }
    }
    // Filters apply only when choosing files; a folder dialog ignores them.
    if (!directory && options.contains("filters") && options["filters"].is_array()) {
        for (const auto& f : options["filters"]) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
            if (f.contains("extensions") && f["extensions"].is_array()) {
                for (const auto& ext : f["extensions"]) {
                    if (!ext.is_string()) continue;
                    // Extensions match in any letter case, as on the platform the files come from.
                    std::string pattern = "*.";
                    // Each ASCII letter becomes a bracket pair of both cases while other
                    // characters stay, so "Mp3" gives "*.[mM][pP]3".
                    for (char c : ext.get<std::string>()) {
                        if (g_ascii_isalpha(c)) {
                            pattern += '[';
                            pattern += g_ascii_tolower(c);
                            pattern += g_ascii_toupper(c);
                            pattern += ']';
                        } else {
                            pattern += c;
                        }
                    }
                    gtk_file_filter_add_pattern(filter, pattern.c_str());
                }
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
        }
    }
    // The responder goes to the heap because the C callback takes only a pointer; the closure's
    // destroy notify deletes it when the handler is dropped.
    auto* held = new std::shared_ptr<Responder>(std::move(responder));
    // The multiple flag is stored on the dialog itself so the captureless callback can read it
    // back.
    g_object_set_data_full(G_OBJECT(dialog), "orvex-multiple", GINT_TO_POINTER(multiple ? 1 : 0),
                           nullptr);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto& r = *static_cast<std::shared_ptr<Responder>*>(data);
            bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "orvex-multiple")) != 0;
            json result = nullptr;
            // Cancel, closing the window or any other response leaves the result null.
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                json list = json::array();
                for (GSList* f = files; f; f = f->next) {
                    list.push_back(static_cast<char*>(f->data));
                    g_free(f->data);
                }
                g_slist_free(files);
                // A multiple dialog answers the whole list; a single one answers the first path,
                // or null if none came back.
                if (many) {
                    result = list;
                } else if (!list.empty()) {
                    result = list.front();
                }
            }
            r->resolve(result);
            // Destroying the dialog also drops the response handler, which frees the held
            // responder.
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        held,
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Responder>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

void send_notification(const std::string& app_name, const std::string& title,
                       const std::string& body) {
    // Sent to the desktop's notification service when there is a session bus; without one (a
    // bare X server) the notification is dropped: the caller never waits for it.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
    struct Note {
        std::string app, title, body;
    };
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            // The note is owned here first thing, so it is freed on every path, including a failed
            // connection.
            std::unique_ptr<Note> note(static_cast<Note*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (!bus) return;
            GVariantBuilder actions, hints;
            g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
            g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
            g_dbus_connection_call(
                bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                "org.freedesktop.Notifications", "Notify",
                g_variant_new("(susssasa{sv}i)", note->app.c_str(), 0u, "", note->title.c_str(),
                              note->body.c_str(), &actions, &hints, -1),
                nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        },
        new Note{app_name, title, body});
}

}  // namespace orvex::shell::impl
