#include "control/route_rows.h"

// Standalone browser windows.

namespace td::control::routes {

void register_browser_window_routes(RouteTable& table) {
  add_rows(table, "Tessaren Browser Window", {
      // The windows' own bars and tips: pages that draw what their scripts ask for with our Origin.
      own_page({keys::kGetTbwChrome, &kBrowserWindows}),
      {keys::kPostTbwChromeToggle, &kBrowserWindows},
      {keys::kPostTbwClose, &kBrowserWindows,
       "Close a standalone browser window.", nullptr,
       {10, "public", "label string!",
        "Close a standalone browser window."}},
      {keys::kPostTbwNav, &kBrowserWindows,
       "Navigate a standalone browser window: back, forward, reload, go, tabs.", nullptr,
       {11, "public", "label string!; action string!; url string",
        "Navigate a standalone browser window: back, forward, reload, go {url}, move, new-tab, switch-tab, "
        "close-tab."}},
      {keys::kPostTbwOpen, &kBrowserWindows,
       "Open a URL in a standalone browser window.", nullptr,
       {8, "public", "url string!",
        "Open a URL in a standalone Tessaren browser window."}},
      {keys::kGetTbwSpeed, &kBrowserWindows},
      {keys::kPostTbwSpeed, &kBrowserWindows},
      {keys::kGetTbwState, &kBrowserWindows,
       "Tabs and address of a standalone browser window.", nullptr,
       {9, "public", "label string!",
        "Tabs, address and title of a standalone browser window."}},
      own_page({keys::kGetTbwTip, &kBrowserWindows}),
      {keys::kGetTbwTipState, &kBrowserWindows},
      {keys::kPostTbwTooltip, &kBrowserWindows},
  });
}

}  // namespace td::control::routes
