#pragma once

// The page scripts that ride with the frame bus and need no handler of the desktop: the
// window.open shim, the Antigravity notice and promo helpers and the compose bridge.

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace td::webview {

// window.open() without an address opens about:blank: in the page's own world, every frame,
// and once now in the document already loaded. Main thread.
void add_open_blank_shim(WebKitWebView* view, WebKitUserContentManager* manager);

// The Antigravity first-run notice and promo card helpers and the compose bridge (which hears
// only the editor's origin on the configured code-server port), in the frame-bus world for
// every later document. Main thread.
void add_agent_panel_scripts(WebKitUserContentManager* manager);

}  // namespace td::webview
