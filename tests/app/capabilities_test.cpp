// The capability tables: which window and web-view labels may call which command.

#include <gtest/gtest.h>

#include "app/commands/capabilities.h"

namespace td::app {
namespace {

// Starts from the most common case, a window whose web view has the same label and whose page
// comes from the program's own origin, so that a test names only what it varies.
bool allowed(std::string command, std::string window, std::string webview = "",
             std::string origin = "tessaren-app://localhost") {
  // Has to come before the call below, which moves `window` away.
  if (webview.empty()) webview = window;
  return capability_allows({std::move(command), nlohmann::json::object(), std::move(window), std::move(webview),
                            std::move(origin)});
}

// A pattern without a star must equal the whole label, so `td` does not cover `td-console`. A star
// also matches nothing at all. In `a*b*c` against `axxbyyc` the stars take `xx` and `yy`; `axxbyy`
// fails because no `c` is left for the end.
TEST(Capabilities, GlobPatterns) {
  EXPECT_TRUE(label_matches("td", "td"));
  EXPECT_FALSE(label_matches("td", "td-console"));
  EXPECT_TRUE(label_matches("ports-window-content-*", "ports-window-content-12"));
  EXPECT_TRUE(label_matches("ports-window-content-*", "ports-window-content-"));
  EXPECT_FALSE(label_matches("ports-window-content-*", "ports-window"));
  EXPECT_TRUE(label_matches("a*b*c", "axxbyyc"));
  EXPECT_FALSE(label_matches("a*b*c", "axxbyy"));
}

// The exact counts pin the table: a grant added or lost anywhere shows up here and has to be
// entered on purpose. An unknown command gives an empty list, not an error.
TEST(Capabilities, AllowTableHoldsEveryGrant) {
  EXPECT_EQ(allow_table_size(), 215u);
  EXPECT_EQ(grants_of("log_frontend_error").size(), 4u);
  EXPECT_EQ(grants_of("get_wiki_base").size(), 3u);
  EXPECT_EQ(grants_of("get_icon_search_base").size(), 3u);
  EXPECT_EQ(grants_of("voice_start_listening").size(), 6u);
  EXPECT_EQ(grants_of("get_ports").size(), 3u);
  EXPECT_TRUE(grants_of("no_such_thing").empty());
}

// Either label can bring a grant: `unknown-window` has none, yet get_ports is allowed there
// through the web view `ports-window-content-3`.
TEST(Capabilities, WindowsGetTheirCapabilitySets) {
  struct Case {
    const char* command;
    const char* window;
    const char* webview;
    bool allowed;
  };
  const Case cases[] = {
      {"get_ports", "td", "td", true},
      {"setup_claude", "td", "td", true},  // admitted, then not found in the table
      {"setup_claude", "td-console", "td-console", false},
      {"shell:window|set_fullscreen", "td", "td", true},
      // The shell's version operation carries no other framework's name.
      {"shell:app|framework_version", "td", "td", true},
      {"shell:app|framework_version", "settings-window", "settings-window", false},
      {"shell:app|tauri_version", "td", "td", false},
      {"shell:window|set_fullscreen", "settings-window", "settings-window", false},
      {"shell:window|hide", "settings-window", "settings-window", true},
      {"shell:window|start_dragging", "annotate-bar", "annotate-bar", true},
      {"shell:window|start_dragging", "settings-window", "settings-window", false},
      {"get_ports", "unknown-window", "ports-window-content-3", true},
      {"shell:window|close", "unknown-window", "ports-window-content-3", true},
      {"shell:window|maximize", "unknown-window", "ports-window-content-3", false},
      {"get_ports", "td-popup-0", "td-popup-0", false},
      {"log_frontend_error", "api-explorer", "api-explorer-view", true},
      {"shell:event|emit", "annotate-desktop", "annotate-desktop", true},
      {"shell:event|emit_to", "annotate-desktop", "annotate-desktop", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.command, c.window, c.webview), c.allowed) << c.command << " " << c.window;
}

// The labels are those of the main window, which may call get_ports from its own origin, so the
// origin alone decides here. A loopback address and an empty origin are refused like a foreign
// site.
TEST(Capabilities, PagesFromOtherOriginsAreRefusedEverything) {
  EXPECT_FALSE(allowed("get_ports", "td", "td", "https://example.com"));
  EXPECT_FALSE(allowed("get_ports", "td", "td", "http://127.0.0.1:7380"));
  EXPECT_FALSE(allowed("get_ports", "td", "td", ""));
}

}  // namespace
}  // namespace td::app
