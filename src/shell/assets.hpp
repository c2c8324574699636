// The orvex:// asset scheme: the interface's files, embedded Brotli-compressed in the executable,
// served to the pages as a web server would (content type and length), with the router's
// index.html for any path that is not a file.
#pragma once

#include <webkit2/webkit2.h>

#include <span>
#include <string_view>
#include <unordered_map>

#include "shell/shell.hpp"

namespace orvex::shell::impl {

class AssetScheme {
  public:
    // The table stays the caller's (compiled in) and must outlive the scheme.
    explicit AssetScheme(std::span<const AssetEntry> assets);
    AssetScheme(const AssetScheme&) = delete;
    AssetScheme& operator=(const AssetScheme&) = delete;

    // Main thread: serves the scheme in `ctx`'s pages from now on; registered secure and
    // CORS-enabled.
    void register_on(WebKitWebContext* ctx);

  private:
    static void on_request(WebKitURISchemeRequest* request, gpointer self);
    void serve(WebKitURISchemeRequest* request);

    std::unordered_map<std::string_view, const AssetEntry*> assets_;
};

}  // namespace orvex::shell::impl
