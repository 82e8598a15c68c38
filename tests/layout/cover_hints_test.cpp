// The advisory texts of the layout API's answers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/layout/tree/cover_hints.h"

namespace td::layout {
namespace {

std::string direct(const std::string& port, const std::string& rest) {
  return "This URL goes through code-server's /proxy/" + port +
         "/ route. Tessaren's workspace machine shares this Linux host's network, so port " + port +
         " is reachable DIRECTLY: use http://localhost:" + port + "/" + rest +
         " instead. The direct form has no code-server dependency (survives editor reloads), keeps absolute-path "
         "assets working, and is the expected pattern on Tessaren Desktop; /proxy/<port>/ is only a fallback.";
}

TEST(ProxyUrlHint, OnlyLoopbackUrlsThroughTheProxyRouteGetTheDirectForm) {
  const struct {
    const char* url;
    std::optional<std::string> hint;
  } cases[] = {
      {"http://127.0.0.1:7380/proxy/5173/app/index.html?x=1", direct("5173", "app/index.html?x=1")},
      {"HTTP://127.0.0.1:7380/PROXY/5173/App/Index.html", direct("5173", "App/Index.html")},
      {"https://localhost/proxy/3000//twice", direct("3000", "twice")},
      {"http://localhost:7380/proxy/8080", direct("8080", "")},
      {"http://localhostile.example/proxy/1/", direct("1", "")},  // a plain prefix test
      {"http://localhost:7380/proxy/", std::nullopt},
      {"http://localhost:7380/proxy/abc/", std::nullopt},
      {"http://example.com/proxy/5173/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_url_hint(c.url), c.hint) << c.url;
}

TEST(VscodeCoverWarning, CarriesThePhraseAndTheUndoAsGiven) {
  // The last action holds {} to show that the phrase is inserted literally, not read as a format
  // placeholder.
  for (const char* action : {"call closed", "call removed", "call moved", "tab now covers", "anything {} at all"}) {
    const json warning = vscode_cover_warning(action, nullptr);
    EXPECT_TRUE(warning["undo"].is_null());
    EXPECT_EQ(warning["warning"],
              std::string("STOP AND CHECK: this ") + action +
                  " the VS Code pane. That pane holds the user's AI threads (their Claude, Codex, Kimi and Antigravity "
                  "conversations), and hiding it is very disruptive to them. Do not do this without a very good reason, "
                  "and if you did not mean to, undo it now with the call in `undo`.");
  }
  // The nested pairs make body the object {"tabId":"t"}, which must come back unchanged.
  const json undo = {{"route", "POST /x"}, {"body", {{"tabId", "t"}}}};
  EXPECT_EQ(vscode_cover_warning("call moved", undo)["undo"], undo);
}

}  // namespace
}  // namespace td::layout
