// The main page's panels when something behind them fails, in a real web view: a saved workspace
// that does not load (and Try Again once it does), a web-view tab whose site refuses to be framed
// (opened in a Tessaren Browser Window through the control API instead), and a web-view tab whose
// workspace app stopped, restarted by the command its starter recorded, through the control API's
// workspace exec.

#include <algorithm>
#include <optional>

#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

constexpr const char* kEditorType = "velk/a1b2c3d4-eeee-4000-a000-00000000000e";
constexpr const char* kWebviewType = "velk/a1b2c3d4-0031-4000-a000-000000000031";

json tab(const std::string& id, const std::string& type, json state) {
  return {{"id", id}, {"panelType", type}, {"panelState", std::move(state)}};
}

// The editor on the left, one web-view tab on the right.
json two_panes(json webview_tab) {
  return {{"root",
           {{"type", "split"},
            {"id", "s1"},
            {"direction", "horizontal"},
            {"ratio", 0.5},
            {"first", {{"type", "leaf"}, {"id", "p1"}, {"activeTabIndex", 0},
                       {"tabs", json::array({tab("t-code", kEditorType, {{"displayName", "VS Code"}})})}}},
            {"second", {{"type", "leaf"}, {"id", "p2"}, {"activeTabIndex", 0}, {"tabs", json::array({webview_tab})}}}}},
          {"focusedPanelId", "p1"}};
}

using PagePanelsTest = MainPageTest;

TEST_F(PagePanelsTest, ASavedWorkspaceThatDoesNotLoadShowsWhyAndTryAgainLoadsIt) {
  proxy.set_answer("/api/workspaces/ws-7", R"({"error":"Workspace not found"})", 404);
  auto window = open("/?workspace=ws-7");
  ASSERT_TRUE(window);
  page_state(*window);
  const auto view = [&] {
    auto v = eval(*window,
                  "JSON.stringify({error: (document.querySelector('[data-load-error]') || {}).innerText || null,"
                  " search: location.search, panes: document.querySelectorAll('.panel-wrapper').length})");
    return v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
  };
  json seen;
  ASSERT_TRUE(pump_until([&] { return (seen = view())["error"].is_string(); })) << seen.dump();
  const std::string text = seen["error"];
  for (const char* part : {"Failed to Load Workspace", "The default workspace could not be loaded from the server.",
                           "This may be due to a network issue or server configuration problem.", "Try Again"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  EXPECT_EQ(seen["panes"], 0) << seen.dump();
  EXPECT_EQ(seen["search"], "?workspace=ws-7") << "the address keeps what to try again";
  // Nothing was pushed over the proxy's copy while the page could not show its workspace.
  EXPECT_TRUE(proxy.layout().is_null()) << proxy.layout().dump();

  // The server has it now: Try Again starts the page over and shows it.
  json saved = two_panes(tab("t-board", kWebviewType, {{"displayName", "Board"}, {"url", "about:blank"}}));
  proxy.set_answer("/api/workspaces/ws-7", R"({"id":"ws-7","name":"Board","content_hash":"c1"})");
  proxy.set_answer("/api/workspaces/ws-7/content", json{{"id", "ws-7"}, {"name", "Board"}, {"workspace_data", saved}}.dump());
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-load-error] button').click(); 1"));
  const json list = wait_tabs(*window, [](const json& l) { return l.size() == 2; });
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["name"], "VS Code");
  EXPECT_EQ(list[1]["name"], "Board");
  EXPECT_TRUE(pump_until([&] { return view()["search"] == ""; })) << view().dump();
  // It became the editor's current workspace.
  EXPECT_TRUE(pump_until([&] {
    const json l = proxy.layout();
    return l.is_object() && l["root"]["second"]["tabs"][0]["id"] == "t-board";
  })) << proxy.layout().dump();
}

TEST_F(PagePanelsTest, ASiteThatRefusesFramesOpensInABrowserWindow) {
  server.set_answer("GET /webview-can-embed",
                    R"({"embeddable":false,"proxy_ok":false,"reason":"x-frame-options: deny","title":""})");
  server.set_answer("POST /tbw/open", R"({"ok":true,"label":"tbw-1"})");
  proxy.preload(two_panes(tab("t-shop", kWebviewType, {{"displayName", "Shop"}, {"url", "https://shop.invalid/cart"}})));
  auto window = main_page();
  ASSERT_TRUE(window);
  const std::string card = "[data-portal-tab=t-shop] .td-cover";
  ASSERT_TRUE(wait_text(*window, card, "This site can't be embedded")) << text(*window, card);
  EXPECT_NE(text(*window, card).find("https://shop.invalid/cart blocks loading inside a webview panel."), std::string::npos);
  // The frame may hand the framed site's app links (mailto: ...) to the top page, nothing more.
  EXPECT_EQ(eval(*window, "document.querySelector('[data-portal-tab=t-shop] iframe').getAttribute('sandbox')"),
            json("allow-scripts allow-same-origin allow-forms allow-popups allow-modals allow-downloads "
                 "allow-top-navigation-to-custom-protocols"));
  ASSERT_TRUE(eval(*window, "[...document.querySelectorAll('[data-portal-tab=t-shop] .td-cover button')]"
                            ".find((b) => b.textContent === 'Open in Tessaren Browser Window').click(); 1"));
  std::vector<json> opened;
  ASSERT_TRUE(pump_until([&] { return !(opened = posts_to("/tbw/open")).empty(); })) << json(reports).dump();
  EXPECT_EQ(opened, (std::vector<json>{json{{"url", "https://shop.invalid/cart"}}}));
  EXPECT_EQ(std::count(invoked.begin(), invoked.end(), "open_webview_window"), 0);
}

class StoppedServerTest : public PagePanelsTest {
 protected:
  // A web-view tab showing a workspace app, and the origin record its starter left; once the page
  // is shown the app's server stops, and the machine wakes (the page re-checks its servers then).
  std::shared_ptr<Window> page_with_stopped_app() {
    app.emplace();
    port = app->port();
    url = "http://127.0.0.1:" + std::to_string(port) + "/";
    proxy.preload(two_panes(tab("t-notes", kWebviewType, {{"displayName", "Notes app"}, {"url", url}})));
    const json origin = {{"port", port},
                         {"url", url},
                         {"name", "Notes app"},
                         {"aiThread", "Notes builder"},
                         {"reason", "show the notes you asked for"},
                         {"restart", "npm run dev -- --port " + std::to_string(port) + " 'it''s'"},
                         {"cwd", "/home/velk/project/notes app"}};
    proxy.set_answer("/api/webview-origins", json{{"ok", true}, {"origins", {{std::to_string(port), origin}}}}.dump());
    auto window = main_page();
    if (!window) return nullptr;
    EXPECT_TRUE(pump_until([&] {
      for (const auto& r : app->requests()) {
        if (r.line.starts_with("GET / ")) return true;
      }
      return false;
    })) << "the app's page was never loaded";
    app.reset();
    EXPECT_TRUE(eval(*window, "window.dispatchEvent(new Event('tessaren-resume')); 1"));
    return window;
  }

  json card(Window& window) {
    auto v = eval(window,
                  "(() => { const c = document.querySelector('[data-portal-tab=t-notes] [data-server-gone]');"
                  " const f = document.querySelector('[data-portal-tab=t-notes] iframe');"
                  " return JSON.stringify({text: c ? c.innerText : null, restarting: !!(c && c.hasAttribute('data-restarting')),"
                  " frame: f ? (f.__mark || 'new') : null, all: (document.querySelector('[data-portal-tab=t-notes]') || {}).innerText}); })()");
    return v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
  }

  json wait_card(Window& window, const std::function<bool(const json&)>& cond) {
    json c;
    EXPECT_TRUE(pump_until([&] { return cond(c = card(window)); }, std::chrono::seconds(40))) << c.dump() << json(proxy.request_lines()).dump() << json(reports).dump();
    return c;
  }

  std::vector<std::string> exec_commands() {
    std::vector<std::string> out;
    for (const auto& body : posts_to("/workspace/exec")) {
      if (body.is_object() && body["command"].is_string()) out.push_back(body["command"]);
    }
    return out;
  }

  std::optional<LoopbackServer> app;
  int port = 0;
  std::string url;
};

TEST_F(StoppedServerTest, TheRestartCommandItsThreadLeftBringsItBackAndTheTabReloads) {
  // The recipe starts; the server does not answer yet.
  server.set_answer("POST /workspace/exec", R"({"ok":true,"exitCode":0,"stdout":"started\n","stderr":""})");
  auto window = page_with_stopped_app();
  ASSERT_TRUE(window);
  json c = wait_card(*window, [](const json& c) { return c["restarting"] == true; });
  const std::string text = c["text"];
  EXPECT_NE(text.find("Notes app"), std::string::npos) << text;
  EXPECT_NE(text.find("Its server stopped. Restarting it with the command the Notes builder thread left."), std::string::npos)
      << text;
  EXPECT_NE(text.find("Opened to: show the notes you asked for"), std::string::npos) << text;
  EXPECT_NE(text.find(url), std::string::npos) << text;

  // It ran in the workspace, detached, its output kept by port, the recorded texts quoted whole.
  std::vector<std::string> commands;
  ASSERT_TRUE(pump_until([&] { return (commands = exec_commands()).size() >= 2; })) << json(commands).dump();
  const std::string p = std::to_string(port);
  EXPECT_NE(commands[0].find("cd '/home/velk/project/notes app'"), std::string::npos) << commands[0];
  EXPECT_NE(commands[0].find("bash -lc 'npm run dev -- --port " + p + " '\\''it'\\'''\\''s'\\'''"), std::string::npos)
      << commands[0];
  EXPECT_NE(commands[0].find("> ~/.velk/webview-restarts/" + p + ".log 2>&1"), std::string::npos) << commands[0];
  EXPECT_NE(commands[1].find("http://127.0.0.1:" + p + "/"), std::string::npos) << commands[1];

  // The tab's hover card carries the same note.
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-tab-id=t-notes]').dispatchEvent(new PointerEvent('pointerenter')); 1"));
  std::string hover;
  EXPECT_TRUE(pump_until([&] {
    auto v = eval(*window, "(document.querySelector('.td-tab-card-gone') || {}).textContent || ''");
    hover = v && v->is_string() ? v->get<std::string>() : "";
    return !hover.empty();
  })) << "no note on the hover card";
  EXPECT_EQ(hover, "Its server stopped. Restarting it with the command the Notes builder thread left.");

  // The server answers in the workspace: the card goes and the page loads again.
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-portal-tab=t-notes] iframe').__mark = 'old'; 1"));
  server.set_answer("POST /workspace/exec", R"({"ok":true,"exitCode":0,"stdout":"up\n","stderr":""})");
  c = wait_card(*window, [](const json& c) { return c["text"].is_null() && c["frame"] == "new"; });
  for (const auto& r : reports) EXPECT_FALSE(r.starts_with("[JS")) << r;
}

TEST_F(StoppedServerTest, ARestartThatDoesNotBringItBackNamesTheThreadAndTheLog) {
  // The workspace refuses the command: nothing started.
  server.set_answer("POST /workspace/exec", R"({"ok":false,"exitCode":127,"stdout":"","stderr":"npm: not found"})");
  auto window = page_with_stopped_app();
  ASSERT_TRUE(window);
  const json c = wait_card(*window, [](const json& c) { return c["text"].is_string() && c["restarting"] == false; });
  const std::string text = c["text"];
  EXPECT_NE(text.find("Its server is not running. Ask the Notes builder thread to restart it; this tab reloads by itself "
                      "when it is back."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Opened to: show the notes you asked for"), std::string::npos) << text;
  EXPECT_NE(text.find("The restart command did not bring it back. Its output is in ~/.velk/webview-restarts/" +
                      std::to_string(port) + ".log in the workspace."),
            std::string::npos)
      << text;
  EXPECT_EQ(exec_commands().size(), 1u) << json(exec_commands()).dump();
}

}  // namespace
}  // namespace td::shell
