// The web context the pages share: their stored data (local storage among it) below the local data
// folder, the orvex:// asset scheme, the rule that keeps outside documents out of the windows, and,
// in test builds started with --automation, the WebDriver sessions that drive the windows.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace orvex::shell::impl {

class Window;
using WindowList = std::vector<std::unique_ptr<Window>>;

class WebContext {
  public:
    // Main thread. `windows` is the shell's list: the outside-documents rule goes to each of them
    // once it is compiled, and an automation session starts on the visible one.
    WebContext(const CompiledSettings& settings, bool automation, const WindowList& windows);
    WebContext(const WebContext&) = delete;
    WebContext& operator=(const WebContext&) = delete;

    // Main thread: a view showing the pages of `content` (its bridge); with `related`, it shares
    // that view's web process. Null when WebKit refuses it.
    WebKitWebView* new_view(WebKitUserContentManager* content, WebKitWebView* related);
    // Main thread: outside top-level documents are refused in `content`'s pages before their
    // request, as soon as the rule is compiled (the first call starts that; until then, and if it
    // fails, they are refused at their response).
    void refuse_outside_documents(WebKitUserContentManager* content);
    // Main thread, once the pages are gone: lets the context and its web processes go.
    void release();

  private:
    struct Callbacks;

    const CompiledSettings& settings_;
    const bool automation_;
    const WindowList& windows_;
    AssetScheme assets_;
    WebKitSettings* web_settings_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentFilter* outside_rule_ = nullptr;
    bool outside_rule_asked_ = false;
};

}  // namespace orvex::shell::impl
