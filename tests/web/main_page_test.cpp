// The main page's panel workspace and title bar in a real web view: the start layout, its sync
// with the layout API (a stand-in on loopback) and the records of the event stream, and the UI
// action bus answering the native side's commands on the control API.

#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

json saved_layout() {
  const auto tab = [](const std::string& id, const std::string& type, const std::string& name) {
    return json{{"id", id}, {"panelType", type}, {"panelState", {{"displayName", name}}}};
  };
  return {{"root",
           {{"type", "split"},
            {"id", "s1"},
            {"direction", "horizontal"},
            {"ratio", 0.6},
            {"first", {{"type", "leaf"}, {"id", "p1"}, {"activeTabIndex", 0},
                       {"tabs", json::array({tab("t-code", "velk/a1b2c3d4-eeee-4000-a000-00000000000e", "VS Code")})}}},
            {"second", {{"type", "leaf"}, {"id", "p2"}, {"activeTabIndex", 1},
                        {"tabs", json::array({tab("t-a", "velk/a1b2c3d4-0031-4000-a000-000000000031", "Docs"),
                                              tab("t-b", "velk/a1b2c3d4-0031-4000-a000-000000000031", "Saved Tab")})}}}}},
          {"focusedPanelId", "p1"}};
}

TEST_F(MainPageTest, AFreshStartShowsTheDefaultLayoutAndPushesIt) {
  auto window = main_page();
  ASSERT_TRUE(window);
  const json list = wait_tabs(*window, [](const json& l) { return l.size() == 3; });
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["name"], "VS Code");
  EXPECT_EQ(list[0]["closable"], false);
  EXPECT_EQ(list[1]["name"], "Welcome");
  EXPECT_EQ(list[1]["selected"], true);
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(list[1]["frame"], "http://127.0.0.1:" + port + "/welcome.html?control=" + port);
  EXPECT_EQ(list[2]["name"], "Wiki");
  EXPECT_EQ(list[2]["selected"], false);

  // The proxy gets the layout the page shows, with this page's client id.
  ASSERT_TRUE(pump_until([&] { return proxy.layout().is_object(); })) << "no push";
  EXPECT_EQ(proxy.layout()["root"]["id"], "desktop-root-split");
  json first;
  for (const auto& p : proxy.puts()) {
    if (p.path.ends_with("/current") && first.is_null()) first = p.body;
  }
  EXPECT_TRUE(first.value("_client", "").starts_with("td-")) << first.dump();

  // Clicking Wiki selects it, and the proxy follows.
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-tab-id=desktop-tab-webview]').click(); 1"));
  wait_tabs(*window, [](const json& l) { return l.size() == 3 && l[2]["selected"] == true && l[1]["selected"] == false; });
  EXPECT_TRUE(pump_until([&] { return proxy.layout()["root"]["second"]["activeTabIndex"] == 1; }));
  // The page connects its event stream on its own time, which a loaded machine can put after the
  // clicks above.
  EXPECT_TRUE(pump_until([&] { return proxy.stream_clients() >= 1; })) << "no event stream";
  for (const auto& r : reports) EXPECT_FALSE(r.starts_with("[JS")) << r;
}

// A web-view panel's full screen in the real page: a dialog of 90 % of the window above every pane
// and the tab strips, and the panel back in its pane afterwards.
TEST_F(MainPageTest, AWebViewPanelGoesFullScreenOverThePanesAndBack) {
  auto window = main_page();
  ASSERT_TRUE(window);
  const json list = wait_tabs(*window, [](const json& l) { return l.size() == 3 && l[1]["frame"].is_string(); });
  ASSERT_EQ(list.size(), 3u) << list.dump();
  const std::string panel = "document.querySelector('[data-portal-tab=\"" + list[1]["id"].get<std::string>() +
                            "\"] .td-webview')";
  // Where the panel is, and what a click at its centre and at the window's bottom-left corner
  // (outside the dialog) would reach.
  const std::string seen = "(() => { const p = " + panel +
                           "; const r = p.getBoundingClientRect(); const at = (x, y) => document.elementFromPoint(x, y);"
                           " const c = at(r.left + r.width / 2, r.top + r.height / 2); const k = at(3, innerHeight - 3);"
                           " return JSON.stringify({w: Math.round(r.width / innerWidth * 100), left: Math.round(r.left),"
                           " top: Math.round(r.top), centreInPanel: p.contains(c),"
                           " corner: k ? (k.closest('[data-panel-fullscreen-backdrop]') ? 'backdrop' : 'page') : 'none',"
                           " centre: c ? c.tagName + '.' + c.className : ''}); })()";
  const auto state = [&] {
    auto v = eval(*window, seen);
    return v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
  };
  json before;
  ASSERT_TRUE(pump_until([&] { return (before = state()).is_object(); }));
  EXPECT_EQ(before["corner"], "page") << before.dump();
  EXPECT_LT(before["w"].get<int>(), 90) << before.dump();

  const auto enter = [&] {
    ASSERT_TRUE(eval(*window, panel + ".querySelector('[aria-label=Fullscreen]').click(); 1"));
    json full;
    EXPECT_TRUE(pump_until([&] { return (full = state())["w"] == 90; })) << full.dump();
    EXPECT_EQ(full["centreInPanel"], true) << full.dump();
    EXPECT_EQ(full["corner"], "backdrop") << full.dump();
    EXPECT_EQ(full["top"], (*eval(*window, "Math.round(innerHeight * 0.05)")).get<int>()) << full.dump();
  };
  const auto back = [&](const char* how) {
    json after;
    EXPECT_TRUE(pump_until([&] { return (after = state()) == before; })) << how << ": " << after.dump() << " against "
                                                                          << before.dump();
  };
  enter();
  ASSERT_TRUE(eval(*window, "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); 1"));
  back("Escape");
  enter();
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-panel-fullscreen-backdrop]').click(); 1"));
  back("a click outside");
}

TEST_F(MainPageTest, ASavedLayoutIsRestoredAndAStalePushReadsTheProxyAgain) {
  proxy.preload(saved_layout());
  auto window = main_page();
  ASSERT_TRUE(window);
  json list = wait_tabs(*window, [](const json& l) { return l.size() == 3; });
  EXPECT_EQ(list[1]["name"], "Docs");
  EXPECT_EQ(list[2]["name"], "Saved Tab");
  EXPECT_EQ(list[2]["selected"], true);
  EXPECT_TRUE(tab_named(*window, "Welcome").is_null());
  ASSERT_TRUE(pump_until([&] { return reported("Restored last session layout from the proxy"); }));
  ASSERT_TRUE(pump_until([&] { return proxy.stream_clients() > 0; }));

  // A change the page did not hear of: its next push is refused and it reads the proxy's copy.
  proxy.bump_silently();
  const auto rev = proxy.rev();
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-tab-id=t-a]').click(); 1"));
  ASSERT_TRUE(pump_until([&] { return reported("[pushLayoutToProxy] PUT refused: proxy is at rev " + std::to_string(rev)); }))
      << json(reports).dump();
  list = wait_tabs(*window, [](const json& l) { return l.size() == 3 && l[2]["selected"] == true; });
  EXPECT_EQ(proxy.rev(), rev);
}

// What one start changed and pushed is what the next start shows.
TEST_F(MainPageTest, TheLayoutOfOneStartIsRestoredByTheNext) {
  auto window = main_page();
  ASSERT_TRUE(window);
  wait_tabs(*window, [](const json& l) { return l.size() == 3; });
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-tab-id=desktop-tab-welcome] .td-tab-close').click(); 1"));
  ASSERT_TRUE(pump_until([&] {
    const json l = proxy.layout();
    return l.is_object() && l["root"]["second"]["tabs"].size() == 1;
  })) << proxy.layout().dump();
  window->destroy();

  window = main_page();
  ASSERT_TRUE(window);
  const json list = wait_tabs(*window, [](const json& l) { return l.size() == 2; });
  EXPECT_EQ(list[0]["name"], "VS Code");
  EXPECT_EQ(list[1]["name"], "Wiki");
  EXPECT_EQ(list[1]["selected"], true);
  EXPECT_TRUE(pump_until([&] { return reported("Restored last session layout from the proxy"); })) << json(reports).dump();
}

TEST_F(MainPageTest, StreamRecordsReachThePageWithoutAReload) {
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return proxy.stream_clients() > 0 && proxy.layout().is_object(); }));
  ASSERT_TRUE(eval(*window, "window.__mark = 'same page'; 1"));

  // An edit made elsewhere (another client of the layout API).
  proxy.edit_elsewhere(saved_layout());
  wait_tabs(*window, [](const json& l) { return l.size() == 3 && l[2]["name"] == "Saved Tab"; });

  proxy.push({{"type", "caption"}, {"action", "show"}, {"text", "Hello from the CLI"}, {"duration", 5}});
  proxy.push({{"type", "nav"}, {"action", "set"}, {"minimized", true}});
  proxy.push({{"type", "tab_alert"}, {"action", "alert"}, {"tabId", "t-a"}});
  proxy.push({{"type", "window_mode_changed"}, {"window_mode", "vrix"}});
  proxy.push({{"type", "webview_control"}, {"name", "Docs"}, {"action", "navigate"}, {"url", "https://docs.test/next"}});
  // A page on loopback in "Saved Tab", for the posts below.
  server.set_answer("GET /framed.html", "<!doctype html><title>framed</title><p>framed</p>");
  const std::string framed = "http://127.0.0.1:" + std::to_string(server.port()) + "/framed.html";
  proxy.push({{"type", "webview_control"}, {"name", "Saved Tab"}, {"action", "navigate"}, {"url", framed}});
  wait_tabs(*window, [&](const json& l) {
    for (const auto& t : l) {
      if (t["id"] == "t-b" && t["frame"] == framed) return true;
    }
    return false;
  });
  proxy.push({{"type", "webview_post_message"}, {"bridgeKey", "k-1"}, {"selector", {{"tabId", "t-b"}}}, {"message", {{"x", 1}}}});
  proxy.push({{"type", "webview_post_message"}, {"bridgeKey", "k-2"}, {"selector", {{"tabId", "t-code"}}}});
  proxy.push({{"type", "webview_post_message"}, {"bridgeKey", "k-3"}, {"selector", {{"tabId", "t-b"}}}, {"message", {{"x", 2}}},
              {"awaitReply", {{"type", "never-sent"}}}, {"timeoutMs", 300}});

  const std::string probe = R"JS(JSON.stringify({
    caption: (document.querySelector('.global-caption') || {}).textContent || '',
    compact: !!document.querySelector('nav.td-nav--compact'),
    mode: localStorage.getItem('tessaren-window-mode'),
    mark: window.__mark}))JS";
  json seen;
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, probe);
    seen = v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
    return seen.is_object() && seen["caption"] == "Hello from the CLI" && seen["compact"] == true && seen["mode"] == "vrix";
  })) << seen.dump();
  EXPECT_EQ(seen["mark"], "same page");
  wait_tabs(*window, [](const json& l) {
    for (const auto& t : l) {
      if (t["id"] == "t-a" && t["alert"] == true && t["frame"] == "https://docs.test/next") return true;
    }
    return false;
  });

  // The page answers the bridged posts on the panel API: posted into the loaded frame, not a web
  // view, and no answer of the awaited type within the time-out.
  json answers = json::array();
  ASSERT_TRUE(pump_until([&] {
    int answered = 0;
    answers = json::array();
    for (const auto& p : proxy.puts()) {
      if (!p.path.starts_with("/api/panels/webview/local/workspace")) continue;
      answers.push_back(p.body);
      if (p.body["key"] == "k-1") answered += p.body["status"] == "posted";
      if (p.body["key"] == "k-2") answered += p.body["status"] == "not_webview";
      if (p.body["key"] == "k-3") answered += p.body["status"] == "timeout" && p.body["phase"] == "reply";
    }
    return answered == 3;
  })) << answers.dump();
}

TEST_F(MainPageTest, UiCommandsRunAndAnswerOnTheControlApi) {
  auto window = main_page();
  ASSERT_TRUE(window);
  // The registry goes to the control API once, with the page's boot id.
  json sync;
  ASSERT_TRUE(pump_until([&] {
    for (const auto& body : posts_to("/ui/_sync")) {
      if (body["actions"].size() > 40) sync = body;
    }
    return sync.is_object();
  }));
  std::vector<std::string> ids;
  for (const auto& a : sync["actions"]) ids.push_back(a["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "velk-menu.open"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "extwv.open"), ids.end());
  EXPECT_FALSE(sync.value("bootId", "").empty());

  struct Case {
    std::string request, id;
    json args, answer;
  };
  const std::vector<Case> cases = {
      {"ui-1", "velk-menu.open", json::object(), {{"ok", true}, {"request_id", "ui-1"}, {"value", {{"ok", true}}}}},
      {"ui-2", "no.such.action", json::object(),
       {{"error", "unknown ui action 'no.such.action'"}, {"ok", false}, {"request_id", "ui-2"}}},
      {"ui-3", "extwv.open", {{"url", "ftp://x"}},
       {{"error", "extwv.open needs args.url, an http(s) URL"}, {"ok", false}, {"request_id", "ui-3"}}},
      {"ui-4", "velk-menu.close", json::object(), {{"ok", true}, {"request_id", "ui-4"}, {"value", {{"ok", true}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Shell::instance().emit_to("td", "tessaren-ui-command", {{"request_id", c.request}, {"id", c.id}, {"args", c.args}});
    json answer;
    ASSERT_TRUE(pump_until([&] {
      for (const auto& body : posts_to("/ui/_result")) {
        if (body["request_id"] == c.request) answer = body;
      }
      return answer.is_object();
    }));
    EXPECT_EQ(answer, c.answer);
    if (c.id == "velk-menu.open") {
      auto menu = eval(*window, "[...document.querySelectorAll('[aria-label=\"Velk menu\"] [role=menuitem]')].map((b) => b.textContent.trim()).join('|')");
      ASSERT_TRUE(menu && menu->is_string());
      EXPECT_TRUE(menu->get<std::string>().starts_with("Manage AIs|Settings|Ports...|API Explorer...|Doctor...|Report a problem...|About Tessaren|"))
          << *menu;
      EXPECT_TRUE(menu->get<std::string>().ends_with("|Quit Tessaren")) << *menu;
    }
  }
  auto open = eval(*window, "!!document.querySelector('[aria-label=\"Velk menu\"]')");
  EXPECT_EQ(open, json(false));

  // An External Webview by URL: a tab named by the host, outside the editor's pane.
  Shell::instance().emit_to("td", "tessaren-ui-command",
                            {{"request_id", "ui-5"}, {"id", "extwv.open"}, {"args", {{"url", " https://www.example.com/a "}}}});
  json answer;
  ASSERT_TRUE(pump_until([&] {
    for (const auto& body : posts_to("/ui/_result")) {
      if (body["request_id"] == "ui-5") answer = body;
    }
    return answer.is_object();
  }));
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"]["url"], "https://www.example.com/a");
  EXPECT_EQ(answer["value"]["paneId"], "desktop-pane-right");
  const json tab = wait_tabs(*window, [](const json& l) { return l.size() == 4; })[3];
  EXPECT_EQ(tab["name"], "example.com");
  EXPECT_EQ(tab["id"], answer["value"]["tabId"]);
}

// The AI Threads tab in a real web view: behind its gate nothing but the activation state is read;
// the button posts the activation and the tree follows; a row dragged below the last one moves at
// once and asks the editor for the tab index of its new place.
TEST_F(MainPageTest, AiThreadsGateThenTheTreeAndADragReorder) {
  server.set_answer("GET /ai-threads HTTP", R"({"ok":true,"activated":false,"groups":[]})");
  server.set_answer("GET /ai-threads/wait", R"({"ok":false})");
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(eval(*window, "document.querySelector('[aria-label=\"Add tab\"]').click(); 1"));
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, R"JS((() => { const b = [...document.querySelectorAll('.td-picker-item')].find((e) => e.textContent.includes('AI Threads'));
      if (!b) return 0; b.click(); return 1; })())JS");
    return v && *v == json(1);
  }));
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, "(document.querySelector('[data-part=ai-threads-gate] button') || {}).textContent || ''");
    return v && v->is_string() && v->get<std::string>().find("Activate AI Threads") != std::string::npos;
  }));
  auto ai_lines = [&] {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.line.find(" /ai-threads") != std::string::npos && !r.line.starts_with("OPTIONS")) out.push_back(r.line.substr(0, r.line.find(" HTTP")));
    }
    return out;
  };
  EXPECT_EQ(ai_lines(), std::vector<std::string>{"GET /ai-threads"});

  const json census = {{"ok", true},
                       {"groups", json::array({{{"group", 0}, {"focused", true}, {"other_tabs", 0},
                                                {"threads", json::array({{{"sid", "sa"}, {"tid", "g0t0"}, {"label", "a"}, {"tab_index", 0}},
                                                                         {{"sid", "sb"}, {"tid", "g0t1"}, {"label", "b"}, {"tab_index", 1}},
                                                                         {{"sid", "sc"}, {"tid", "g0t2"}, {"label", "c"}, {"tab_index", 2}}})}}})}};
  server.set_answer("GET /ai-threads HTTP", census.dump());
  server.set_answer("GET /ai-threads?fresh=1", census.dump());
  server.set_answer("POST /ai-threads/reorder", R"({"ok":true})");
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-part=ai-threads-gate] button').click(); 1"));
  constexpr const char* kRows = "[...document.querySelectorAll('[data-part=ai-threads-tree] [role=treeitem]')].map((r) => r.dataset.label).join(',')";
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, kRows);
    return v && *v == json("a,b,c");
  }));
  EXPECT_EQ(posts_to("/ai-threads/activate").size(), 1u);

  // From here the program's census lists the order the drag asks for, as the real one would after
  // the reorder: a refresh that lands after the drop then keeps the new order.
  json reordered = census;
  auto& threads = reordered["groups"][0]["threads"];
  threads = json::array({threads[1], threads[2], threads[0]});
  for (int i = 0; i < 3; ++i) threads[i]["tab_index"] = i;
  server.set_answer("GET /ai-threads HTTP", reordered.dump());
  server.set_answer("GET /ai-threads?fresh=1", reordered.dump());
  ASSERT_TRUE(eval(*window, R"JS((() => { const rows = [...document.querySelectorAll('[data-part=ai-threads-tree] [role=treeitem]')];
    const first = rows[0].getBoundingClientRect(), last = rows[2].getBoundingClientRect();
    const at = (type, y, target) => target.dispatchEvent(new PointerEvent(type, {bubbles: true, button: 0, clientX: first.left + 10, clientY: y, pointerId: 1}));
    at('pointerdown', first.top + first.height / 2, rows[0]);
    at('pointermove', first.top + first.height / 2 + 8, window);
    at('pointermove', last.bottom + 10, window);
    at('pointerup', last.bottom + 10, window);
    return 1; })())JS"));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/ai-threads/reorder").empty(); }));
  EXPECT_EQ(posts_to("/ai-threads/reorder")[0], (json{{"tid", "g0t0"}, {"to_index", 2}}));
  std::optional<json> order;
  EXPECT_TRUE(pump_until([&] {
    order = eval(*window, kRows);
    return order && *order == json("b,c,a");
  })) << (order ? order->dump() : "no answer");

  // The settings dialog's install console follows the job's log to its end.
  server.set_answer("POST /ai-threads/install", R"({"ok":true,"job":"j1"})");
  server.set_answer("GET /ai-threads/install/log",
                    R"({"ok":true,"lines":["$ install codex","fetching codex"],"next":2,"done":true,"result_ok":true})");
  ASSERT_TRUE(eval(*window, R"JS((() => { document.querySelector('[aria-label="More actions"]').click(); return 1; })())JS"));
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, R"JS((() => { const b = [...document.querySelectorAll('.td-more button')].find((e) => e.textContent.startsWith('Settings'));
      if (!b) return 0; b.click(); return 1; })())JS");
    return v && *v == json(1);
  }));
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, R"JS((() => { const b = document.querySelector('[data-part=ai-threads-settings] [data-kind=codex] button');
      if (!b) return 0; b.click(); return 1; })())JS");
    return v && *v == json(1);
  }));
  std::optional<json> console;
  EXPECT_TRUE(pump_until([&] {
    console = eval(*window, "(document.querySelector('[data-part=install-console][data-kind=codex]') || {}).textContent || ''");
    return console && *console == json("$ install codex\nfetching codex");
  })) << (console ? console->dump() : "no answer");
  EXPECT_EQ(posts_to("/ai-threads/install"), (std::vector<json>{json{{"target", "codex"}}}));
}

// The first-run "Choose your AI" dialog in a real web view, over faked agents routes: a browser
// sign-in opens its link once through /open-url, ends when the agent is signed in, and Continue
// records the choice.
TEST_F(MainPageTest, FirstRunAiSignInLoopOverTheAgentsRoutes) {
  const auto catalog = [](bool authed) {
    return json{{"ok", true},
                {"agents", json::array({{{"key", "claude"}, {"installed", true}, {"authed", authed}, {"has_login", true},
                                         {"shared_auth", true}}})}}
        .dump();
  };
  server.set_answer("GET /agents/setup-state", R"({"done":false,"presented":false})");
  server.set_answer("GET /agents/catalog", catalog(false));
  server.set_answer("POST /agents/login ", R"({"ok":true})");
  server.set_answer("GET /agents/login-url", R"({"alive":true,"url":"https://signin.example/a"})");
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until(
      [&] {
        auto v = eval(*window, R"JS((() => { const b = [...document.querySelectorAll('[data-agent=claude] button')].find((e) => e.textContent.trim() === 'Sign in');
          if (!b) return 0; b.click(); return 1; })())JS");
        return v && *v == json(1);
      },
      // The editor's first-run check runs 30 s after start when the editor frame never paints, and
      // again 20 s after a failed try; a two-core runner in a full run can take several of those.
      std::chrono::seconds(240)))
      << [&] {
           std::string lines;
           for (const auto& r : server.requests()) {
             if (r.line.find("/agents") != std::string::npos) lines += r.line + "\n";
           }
           auto v = eval(*window, "(document.querySelector('[data-part=ai-accounts]') || {}).outerHTML || 'none'");
           return lines + (v ? v->dump() : "");
         }();
  ASSERT_TRUE(pump_until([&] { return !posts_to("/open-url").empty(); }));
  EXPECT_EQ(posts_to("/open-url")[0], (json{{"url", "https://signin.example/a"}, {"signin", true}}));

  server.set_answer("GET /agents/catalog", catalog(true));
  server.set_answer("GET /agents/login-url", R"({"authed":true})");
  ASSERT_TRUE(pump_until([&] {
    auto v = eval(*window, "(document.querySelector('[data-agent=claude] .td-pill') || {}).textContent || ''");
    return v && *v == json("Signed in · extension + CLI");
  }));
  EXPECT_EQ(posts_to("/open-url").size(), 1u);
  ASSERT_TRUE(eval(*window, R"JS((() => { const b = [...document.querySelectorAll('[data-part=ai-accounts] footer button')].find((e) => e.textContent.trim() === 'Continue');
    b.click(); return 1; })())JS"));
  ASSERT_TRUE(pump_until([&] { return !posts_to("/agents/setup-done").empty(); }));
  EXPECT_EQ(posts_to("/agents/setup-done")[0], (json{{"skipped", false}, {"agents", {"claude"}}}));
  EXPECT_TRUE(pump_until([&] {
    auto v = eval(*window, "!document.querySelector('[data-part=ai-accounts]')");
    return v && *v == json(true);
  }));
}

}  // namespace
}  // namespace td::shell
