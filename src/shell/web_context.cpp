#include "shell/web_context.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "logging/logging.hpp"
#include "platform/dirs.hpp"
#include "shell/window.hpp"

namespace orvex::shell::impl {

namespace {

// Outside top-level documents are refused before any request is made: an address that never
// answers gives no response to decide on, and the window would wait on it. The navigation-action
// decision cannot do this, as it does not say which frame navigates, and frames inside a page
// (video, web page) load from outside.
constexpr std::string_view outside_documents_rule =
    R"([{"trigger":{"url-filter":"^https?:","resource-type":["document"],)"
    R"("load-context":["top-frame"]},"action":{"type":"block"}}])";

}  // namespace

struct WebContext::Callbacks {
    static void rule_saved(GObject* store, GAsyncResult* result, gpointer self_ptr) {
        auto* self = static_cast<WebContext*>(self_ptr);
        GError* error = nullptr;
        WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
        g_object_unref(store);
        if (!filter) {
            logging::warn(
                logging::target::app,
                std::string("outside pages are refused only at their response: ") + error->message);
            g_error_free(error);
            return;
        }
        self->outside_rule_ = filter;
        for (auto& w : self->windows_)
            webkit_user_content_manager_add_filter(w->content_manager(), filter);
    }

    // Automation (WebDriver) sessions drive the existing windows.
    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer self_ptr) {
        auto* self = static_cast<WebContext*>(self_ptr);
        auto* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->settings_.product_name.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(self->settings_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), self);
    }
    static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer self_ptr) {
        const auto& windows = static_cast<WebContext*>(self_ptr)->windows_;
        // The visible window is the one a session starts on.
        for (auto& w : windows) {
            if (w->visible()) return w->view();
        }
        return windows.empty() ? nullptr : windows.front()->view();
    }
};

WebContext::WebContext(const CompiledSettings& settings, bool automation, const WindowList& windows)
    : settings_(settings), automation_(automation), windows_(windows), assets_(settings.assets) {
    web_settings_ = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(web_settings_, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings_, FALSE);

    WebKitWebsiteDataManager* manager = nullptr;
    auto data_root = platform::local_data_dir();
    if (data_root) {
        auto base = *data_root / settings_.identifier;
        auto cache = base / "cache";
        g_mkdir_with_parents(base.c_str(), 0700);
        manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr);
    } else {
        logging::warn(logging::target::app,
                      "no local data folder: the interface's storage lasts for this run only");
        manager = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // One local interface: no page cache of remote pages is worth its memory.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    assets_.register_on(context_);
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(Callbacks::automation_started),
                         this);
    }
}

WebKitWebView* WebContext::new_view(WebKitUserContentManager* content, WebKitWebView* related) {
    // A related view shares the first one's web process, context and automation mode.
    gpointer obj =
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                               "user-content-manager", content, "settings", web_settings_, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                               "user-content-manager", content, "settings", web_settings_,
                               "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr);
    return obj ? WEBKIT_WEB_VIEW(obj) : nullptr;
}

void WebContext::refuse_outside_documents(WebKitUserContentManager* content) {
    if (outside_rule_) {
        webkit_user_content_manager_add_filter(content, outside_rule_);
        return;
    }
    if (outside_rule_asked_) return;  // rule_saved adds it to every window
    outside_rule_asked_ = true;
    // WebKit keeps the compiled rule in a folder of its own.
    std::optional<std::filesystem::path> dir;
    if (auto data_root = platform::local_data_dir())
        dir = *data_root / settings_.identifier / "content-rules";
    else if (auto temp = platform::user_temp_dir())
        dir = *temp / "content-rules";
    if (!dir) {
        logging::warn(logging::target::app,
                      "outside pages are refused only at their response: no folder");
        return;
    }
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir->c_str());
    GBytes* rule = g_bytes_new_static(outside_documents_rule.data(), outside_documents_rule.size());
    webkit_user_content_filter_store_save(store, "outside-documents", rule, nullptr,
                                          Callbacks::rule_saved, this);
    g_bytes_unref(rule);
}

void WebContext::release() {
    if (context_) {
        g_object_unref(context_);
        context_ = nullptr;
    }
}

}  // namespace orvex::shell::impl
