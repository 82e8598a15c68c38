// The Dock Bar on the main page in a real web view: the app list from a wiki list on loopback,
// the rail's stored state, the page's side of the dock command wire, and the launch and loader
// pages in real frames of a page on loopback.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

std::string static_page(const std::string& name) {
  std::ifstream in(std::string(TD_SOURCE_DIR) + "/web/static/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DockPageTest : public MainPageTest {
 protected:
  void SetUp() override {
    MainPageTest::SetUp();
    for (const char* page : {"dock-launch.html", "widget-launch.html", "orbital-loader.html"}) {
      server.set_answer(std::string("GET /") + page, static_page(page));
    }
    // The program names its wiki (here the loopback server) and the curated list comes from there.
    scripted["get_wiki_base"] = [this](const json&) -> Scripted { return base(); };
    server.set_answer("GET /blob/bootstrap/tessaren-bootstrap/dock/apps.json", apps_list());
    server.set_answer("GET /wiki/apps.json", apps_list());
    server.set_answer("GET /hello-app.html", "<!doctype html><title>hello app</title><p>hello</p>");
  }

  std::string apps_list() const {
    return json{{"groups", json::array({{{"id", "tools"}, {"label", "Tools"}, {"order", 5}}})},
                {"apps", json::array({{{"id", "hello"},
                                       {"wiki_repo", "velk/hello"},
                                       {"group", "tools"},
                                       {"webview", {{"title", "Hello"}, {"url", base() + "/hello-app.html"}}},
                                       {"launch", {{"mode", "webview"}}}}})}}
        .dump();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  std::string text(Window& window, const std::string& script) {
    auto v = eval(window, script);
    return v && v->is_string() ? v->get<std::string>() : "";
  }

  bool wait_text(Window& window, const std::string& script, const std::string& want) {
    std::string last;
    const bool ok = pump_until([&] { return (last = text(window, script)) == want; });
    EXPECT_TRUE(ok) << script << " is " << last << ", not " << want;
    return ok;
  }

  // The page's answer to one dock command.
  json dock_command(const std::string& id, const std::string& action, const json& args = json::object()) {
    Shell::instance().emit_to("td", "dock-command", {{"requestId", id}, {"action", action}, {"args", args}});
    json answer;
    EXPECT_TRUE(pump_until([&] {
      for (const auto& body : posts_to("/dock/result")) {
        if (body["requestId"] == id) answer = body["result"];
      }
      return answer.is_object();
    })) << action;
    return answer;
  }
};

TEST_F(DockPageTest, TheRailShowsTheWikiListRemembersItsStateAndAnswersTheWire) {
  auto window = main_page();
  ASSERT_TRUE(window);
  // The first session ever starts expanded and says so.
  wait_text(*window, "localStorage.getItem('td.dockFirstSessionDone')", "1");
  wait_text(*window, "document.querySelector('[data-part=dock-bar] aside').dataset.collapsed", "0");
  // The curated list of the wiki the program named fills the rail.
  wait_text(*window, "(document.querySelector('aside [data-app-id=hello]') || {}).textContent ? 'card' : ''", "card");
  EXPECT_EQ(text(*window, "document.querySelector('aside .draft') ? 'draft' : ''"), "");

  // A list on loopback (a draft list under test) fills the rail after a reload.
  ASSERT_TRUE(eval(*window, "localStorage.setItem('tessaren-dock-settings', JSON.stringify({manifestUrl: '" + base() +
                                "/wiki/apps.json'})); 1"));
  window->load_url(app_url("/"));
  page_state(*window);
  // The list remembered from before the reload may show first; the draft list replaces it.
  wait_text(*window, "document.querySelector('aside .draft') ? 'draft' : ''", "draft");
  wait_text(*window, "(document.querySelector('aside [data-app-id=hello]') || {}).textContent ? 'card' : ''", "card");
  wait_text(*window, "[...document.querySelectorAll('aside .section-label')].map((l) => l.textContent).join('|')", "Tools");

  // The page answers the wire before the draft list has arrived; it lists it once it has.
  json list;
  int listed = 0;
  EXPECT_TRUE(pump_until([&] { return (list = dock_command("d-1-" + std::to_string(++listed), "list"))["apps"].size() == 1; }));
  EXPECT_EQ(list["ok"], true) << list.dump();
  EXPECT_EQ(list["groups"], json::parse(R"([{"id":"tools","label":"Tools","order":5},{"id":"other","label":"Other","order":9999}])"));
  ASSERT_EQ(list["apps"].size(), 1u) << list.dump();
  EXPECT_EQ(list["apps"][0]["group"], "tools");
  EXPECT_EQ(list["apps"][0]["tab_open"], false);
  EXPECT_EQ(dock_command("d-2", "fly")["error"], "unknown dock action 'fly'");
  EXPECT_EQ(dock_command("d-3", "workspaces", {{"op", "fly"}})["error"], "unknown workspaces op 'fly'");

  // A launch through the wire: the placeholder tab, then the app in it.
  const json launched = dock_command("d-4", "launch", {{"id", "hello"}, {"timeoutSec", 30}});
  EXPECT_EQ(launched["ok"], true) << launched.dump();
  EXPECT_EQ(launched["url"], base() + "/hello-app.html");
  // The placeholder opens the app inside its frame; the tab records the app's address.
  const json tab = wait_tabs(*window, [&](const json& l) {
    for (const auto& t : l) {
      if (t["name"] == "Hello" && t["frame"].is_string() &&
          t["frame"].get<std::string>().find("/dock-launch.html?slug=dock-hello-") != std::string::npos) {
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(pump_until([&] {
    for (const auto& r : server.requests()) {
      if (r.line.starts_with("GET /hello-app.html")) return true;
    }
    return false;
  })) << "the app page was never loaded";
  const std::string recorded = "\"url\":\"" + base() + "/hello-app.html\"";
  EXPECT_TRUE(pump_until([&] { return proxy.layout().dump().find(recorded) != std::string::npos; })) << proxy.layout().dump();
  // The app counts as running once its health probe answered, which can come after the tab shows.
  int asked = 0;
  EXPECT_TRUE(pump_until([&] { return dock_command("d-5-" + std::to_string(++asked), "list")["apps"][0]["running"] == true; }));
  bool placeholder_served = false;
  for (const auto& r : server.requests()) {
    if (r.line.starts_with("GET /dock-launch.html?slug=dock-hello-")) placeholder_served = true;
  }
  EXPECT_TRUE(placeholder_served);

  // "Collapse the Dock Bar" from the menu of the rail's empty space is stored.
  ASSERT_TRUE(eval(*window, "document.querySelector('aside .grid').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 900, clientY: 200})); 1"));
  wait_text(*window, "[...document.querySelectorAll('[role=menu] [role=menuitem]')].map((b) => b.childNodes[0].textContent.trim()).join('|')",
            "Refresh list from wiki|Reset to defaults (what every Velk user sees)|Collapse the Dock Bar");
  ASSERT_TRUE(eval(*window, "[...document.querySelectorAll('[role=menu] [role=menuitem]')].find((b) => b.textContent.includes('Collapse')).click(); 1"));
  wait_text(*window, "localStorage.getItem('td.dockCollapsed')", "1");
  wait_text(*window, "document.querySelector('[data-part=dock-bar] aside').dataset.collapsed", "1");
  wait_text(*window, "(document.querySelector('.edge-tab') || {getAttribute: () => ''}).getAttribute('aria-label')",
            "Show the Dock Bar");

  // Close runs the app's stop (it has none) and takes its tab away.
  const json closed = dock_command("d-6", "close", {{"id", "hello"}});
  EXPECT_EQ(closed["ok"], true) << closed.dump();
  EXPECT_EQ(closed["closed"], true);
  EXPECT_EQ(dock_command("d-7", "close", {{"id", "nope"}})["error"], "no dock app matches 'nope'");
  for (const auto& r : reports) EXPECT_FALSE(r.starts_with("[JS")) << r;
}

// A 16 x 10 PNG, the shape of an app's picture.
const std::string kHeroPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x0a\x08\x02\x00\x00"
    "\x00\x32\xdc\x49\xcb\x00\x00\x00\x14\x49\x44\x41\x54\x78\x9c\x63\x50\x68\x38\x40\x12\x62\x18\xd5\x30\x34\x35\x00"
    "\x00\x36\x38\xdc\x01\x1a\x45\xec\x98\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    77);

// The preview's picture as the checks read it: its address, whether it drew, and its box against
// the preview's.
constexpr const char* kPreviewHero = R"JS((() => { const p = document.querySelector('[data-preview]');
  if (!p) return null;
  const img = p.firstElementChild, pr = p.getBoundingClientRect(), r = img.getBoundingClientRect();
  return JSON.stringify({app: p.dataset.preview, tag: img.tagName, src: img.src, drawn: img.complete && img.naturalWidth > 0,
    still: p.getAnimations().length === 0, top: Math.round(r.top - pr.top - p.clientTop), width: Math.round(r.width - p.clientWidth),
    ratio: Math.round(r.width / r.height * 100) / 100}); })())JS";

TEST_F(DockPageTest, TheHoverPreviewOpensOnTheAppsPicture) {
  server.set_answer("GET /hero.png", kHeroPng);
  server.set_answer("GET /missing.png", "gone", 404);
  const auto app = [&](const std::string& id, const std::string& hero) {
    return json{{"id", id}, {"wiki_repo", "velk/" + id}, {"hero", base() + hero},
                {"webview", {{"title", id}, {"url", base() + "/hello-app.html"}}}, {"launch", {{"mode", "webview"}}}};
  };
  server.set_answer("GET /blob/bootstrap/tessaren-bootstrap/dock/apps.json",
                    json{{"apps", json::array({app("hello", "/hero.png"), app("gone", "/missing.png")})}}.dump());
  auto window = main_page();
  ASSERT_TRUE(window);
  wait_text(*window, "String(document.querySelectorAll('aside [data-app-id=hello], aside [data-app-id=gone]').length)", "2");

  // Resting on a card opens its preview, whose first item is the app's picture from edge to edge
  // at 16:10, the shape the preview's placement counts on.
  ASSERT_TRUE(eval(*window, "document.querySelector('aside [data-app-id=hello]').dispatchEvent(new MouseEvent('mouseenter')); 1"));
  json hero;
  EXPECT_TRUE(pump_until([&] {
    hero = json::parse(text(*window, kPreviewHero), nullptr, false);
    return hero.is_object() && hero["drawn"] == true && hero["still"] == true;
  })) << hero.dump();
  EXPECT_EQ(hero["app"], "hello");
  EXPECT_EQ(hero["tag"], "IMG");
  EXPECT_EQ(hero["src"], base() + "/hero.png");
  EXPECT_EQ(hero["top"], 0);
  EXPECT_EQ(hero["width"], 0);
  EXPECT_EQ(hero["ratio"], 1.6);

  // A picture that does not load gives way to the built-in one.
  ASSERT_TRUE(eval(*window, "document.querySelector('aside [data-app-id=gone]').dispatchEvent(new MouseEvent('mouseenter')); 1"));
  EXPECT_TRUE(pump_until([&] {
    hero = json::parse(text(*window, kPreviewHero), nullptr, false);
    return hero.is_object() && hero["app"] == "gone" && hero["drawn"] == true;
  })) << hero.dump();
  EXPECT_TRUE(hero["src"].get<std::string>().starts_with("data:image/svg+xml,")) << hero.dump();
  EXPECT_TRUE(std::ranges::any_of(server.requests(), [](const auto& r) { return r.line.starts_with("GET /missing.png"); }));
}

// "Add tab" on a pane offers the Dock Bar's apps under the panels; choosing one opens it in a new
// tab of that pane.
TEST_F(DockPageTest, ThePanelPickerLaunchesADockAppIntoItsPane) {
  auto window = main_page();
  ASSERT_TRUE(window);
  wait_text(*window, "(document.querySelector('aside [data-app-id=hello]') || {}).textContent ? 'card' : ''", "card");
  const json before = tabs(*window);
  ASSERT_FALSE(before.empty());
  const std::string pane = before.back()["pane"];
  ASSERT_TRUE(eval(*window, "document.querySelector('.panel-wrapper[data-panel-id=" + json(pane).dump() +
                                "] [aria-label=\"Add tab\"]').click(); 1"));
  wait_text(*window, "[...document.querySelectorAll('[data-part=picker-dock-apps] button')].map((b) => b.title).join('|')",
            "Open hello (velk/hello)");
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-part=picker-dock-apps] button').click(); 1"));
  const json after = wait_tabs(*window, [&](const json& l) {
    return std::ranges::any_of(l, [&](const json& t) {
      return t["name"] == "Hello" && t["pane"] == pane && t["frame"].is_string() &&
             t["frame"].get<std::string>().find("/dock-launch.html?slug=dock-hello-") != std::string::npos;
    });
  });
  EXPECT_EQ(after.size(), before.size() + 1) << after.dump();
  EXPECT_EQ(text(*window, "document.querySelector('[data-part=picker-dock-apps]') ? 'open' : ''"), "");
}

// A page on loopback that frames the placeholders and the loader and records what they post.
constexpr const char* kHost = R"(<!doctype html><title>host</title>
<iframe id="dock" src="/dock-launch.html?slug=dock-ghost-17&name=Boards&brief=Makes%20boards%20v2.0%20fast.%20Then%20more."></iframe>
<iframe id="dock2" src="/dock-launch.html?name=Notes&brief=%20Sets%20up%20boards:%20then%20more&bg=red&favicon=/notes.png"></iframe>
<iframe id="widget" src="/widget-launch.html?name=Clock"></iframe>
<iframe id="loader" src="/orbital-loader.html?bg=transparent&fps=5&speed=1000&cs=normal"></iframe>
<script>
  window.got = [];
  addEventListener('message', (e) => got.push({data: e.data, dock: e.source === document.getElementById('dock').contentWindow}));
</script>)";

TEST_F(DockPageTest, PlaceholdersInRealFrames) {
  server.set_answer("GET /host.html", kHost);
  WindowOptions options;
  options.label = "dock-host";
  options.url = base() + "/host.html";
  auto made = Shell::instance().create_window(options);
  ASSERT_TRUE(made) << made.error();
  Window& window = **made;
  const auto in = [&](const std::string& frame, const std::string& expr) {
    return "(() => { try { const d = document.getElementById('" + frame + "').contentDocument; return String(" + expr +
           "); } catch (e) { return 'error ' + e; } })()";
  };

  // Nobody drives the dock page: from its 4th second it asks its parent to adopt its slug.
  wait_text(window, "JSON.stringify(window.got && got.find((g) => g.data.tdDockOrphan))",
            R"({"data":{"tdDockOrphan":{"slug":"dock-ghost-17"}},"dock":true})");
  EXPECT_EQ(text(window, in("dock", "d.getElementById('name').textContent")), "Boards");
  EXPECT_EQ(text(window, in("dock", "d.getElementById('brief').textContent")), "Makes boards v2.0 fast.");
  // A brief that opens with a phrase ending in a colon shows that phrase with a period; a
  // background that is not a hex colour leaves the default; the icon is the one named; the loader
  // is sized min(38vmin, 280px) (the frame is 150 px high).
  EXPECT_EQ(text(window, in("dock2", "d.getElementById('brief').textContent")), "Sets up boards.");
  EXPECT_EQ(text(window, in("dock2", "getComputedStyle(d.body).backgroundColor")), "rgb(13, 17, 23)");
  EXPECT_EQ(text(window, in("dock2", "d.querySelector('link[rel=icon]').getAttribute('href')")), "/notes.png");
  EXPECT_EQ(text(window, in("dock2", "getComputedStyle(d.getElementById('loader')).width")), "57px");

  // A failure stops the counter, says so and opens the transcript.
  ASSERT_TRUE(eval(window, R"(const f = document.getElementById('dock').contentWindow;
    f.postMessage({tdDock: {status: 'Building', budget: 30}}, '*');
    f.postMessage({tdDock: {log: '$ make'}}, '*');
    f.postMessage({tdDock: {failed: 'Failed: Building'}}, '*'); 1)"));
  wait_text(window, in("dock", "d.getElementById('status').textContent"), "Failed: Building");
  EXPECT_EQ(text(window, in("dock", "d.getElementById('elapsed').textContent")), "  stopped after 0s");
  EXPECT_EQ(text(window, in("dock", "d.getElementById('console').classList.contains('open')")), "true");
  EXPECT_EQ(text(window, in("dock", "d.getElementById('toggle').textContent")), "Hide details");
  // Only web addresses replace the page.
  ASSERT_TRUE(eval(window, "document.getElementById('dock').contentWindow.postMessage({tdDock: {navigate: 'javascript:alert(1)'}}, '*'); 1"));

  // The widget page: a stopped widget shows its text on a still, idle ring.
  EXPECT_EQ(text(window, in("widget", "d.getElementById('text') ? d.getElementById('text').textContent : d.body.innerText.trim()")),
            "Starting Clock");
  ASSERT_TRUE(eval(window, "document.getElementById('widget').contentWindow.postMessage({tdDock: {stopped: 'Clock'}}, '*'); 1"));
  wait_text(window, in("widget", "d.querySelector('.idle') ? 'idle' : ''"), "idle");

  // The loader takes its settings from the query: a cap under 20 runs at 20, the speed at most 300 %.
  wait_text(window, in("loader", "JSON.stringify([d.defaultView.__velkLoaderConfig.fps, d.defaultView.__velkLoaderConfig.speed])"),
            "[20,300]");
  EXPECT_EQ(text(window, in("loader", "getComputedStyle(d.body).backgroundColor")), "rgba(0, 0, 0, 0)");
  EXPECT_EQ(text(window, in("loader", "d.getElementById('scheme').content")), "normal");
  EXPECT_EQ(text(window, in("dock", "d.location.pathname")), "/dock-launch.html");
}

// The title bar's wiki links go to the wiki the program names, not the build's default.
TEST_F(DockPageTest, TheProfileMenusWikiLinksGoToTheProgramsWiki) {
  auto window = main_page();
  ASSERT_TRUE(window);
  // The rail's list came from the program's wiki: the page has the address by now.
  wait_text(*window, "(document.querySelector('aside [data-app-id=hello]') || {}).textContent ? 'card' : ''", "card");
  const auto choose = [&](const std::string& label) {
    return "(() => { const p = document.querySelector('[aria-label=Profile]'); if (!p) return 'no button';"
           " if (!document.querySelector('[aria-label=\"Profile menu\"]')) p.click();"
           " const b = [...document.querySelectorAll('[aria-label=\"Profile menu\"] [role=menuitem]')]"
           ".find((e) => e.textContent.trim() === " + json(label).dump() + "); if (!b) return 'no item'; b.click(); return 'ok'; })()";
  };
  for (const auto& [label, path] : {std::pair{"My cloud libraries", "/libraries"}, {"Review queue", "/review"}}) {
    EXPECT_TRUE(pump_until([&] { return text(*window, choose(label)) == "ok"; })) << label;
    EXPECT_TRUE(pump_until([&, path = std::string(path)] {
      const auto posts = posts_to("/tbw/open");
      return std::ranges::any_of(posts, [&](const json& b) { return b.value("url", "") == base() + path; });
    })) << label;
  }
  for (const auto& body : posts_to("/tbw/open")) {
    EXPECT_TRUE(body.value("url", "").starts_with(base() + "/")) << body.dump();
  }
}

// The app scheme serves the launch and loader pages from the page build, the same bytes as the
// control API's copies (one source, web/static).
TEST_F(DockPageTest, TheAppSchemeServesThePageBuildsStaticPagesByteForByte) {
  auto window = open("/first-run");
  ASSERT_TRUE(window);
  page_state(*window);
  for (const std::string page : {"dock-launch.html", "widget-launch.html", "orbital-loader.html"}) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(eval(*window, "window.__served = null; fetch('/" + page +
                                  "').then((r) => r.text()).then((t) => (window.__served = t)); 1"));
    std::string served;
    ASSERT_TRUE(pump_until([&] { return !(served = text(*window, "window.__served || ''")).empty(); }));
    EXPECT_EQ(served, static_page(page));
  }
}

// On demand (--gtest_also_run_disabled_tests): a dock click until its placeholder's frame shows,
// as a ratio to a plain External Webview tab (by the UI command) until its tab shows, in one run.
TEST_F(DockPageTest, DISABLED_DockClickToPlaceholderAgainstAPlainTab) {
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(eval(*window, "localStorage.setItem('td.dockFirstSessionDone', '1'); localStorage.setItem('tessaren-dock-settings', JSON.stringify({manifestUrl: '" +
                                base() + "/wiki/apps.json'})); 1"));
  window->load_url(app_url("/"));
  page_state(*window);
  wait_text(*window, "document.querySelector('aside [data-app-id=hello]') ? 'card' : ''", "card");
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  std::vector<double> dock, plain;
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(eval(*window, "document.querySelector('aside [data-app-id=hello]').click(); 1"));
    ASSERT_TRUE(pump_until([&] { return text(*window, "String([...document.querySelectorAll('iframe')].some((f) => /dock-launch.html\\?slug=dock-hello-/.test(f.src) && !window.__seen" + std::to_string(i) + "?.has(f.src)))") == "true"; }));
    dock.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    eval(*window, "window.__seen" + std::to_string(i + 1) + " = new Set([...document.querySelectorAll('iframe')].map((f) => f.src)); 1");
    const std::string url = "https://www.example.com/plain-" + std::to_string(i) + ".html";
    const std::string tabs_before = text(*window, "String(document.querySelectorAll('[role=tab]').length)");
    const auto t1 = std::chrono::steady_clock::now();
    Shell::instance().emit_to("td", "tessaren-ui-command", {{"request_id", "p" + std::to_string(i)}, {"id", "extwv.open"}, {"args", {{"url", url}}}});
    ASSERT_TRUE(pump_until([&] { return text(*window, "String(document.querySelectorAll('[role=tab]').length)") != tabs_before; }));
    plain.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
  }
  std::printf("dock click -> placeholder: median %.1f ms; plain tab: median %.1f ms; ratio %.2f\n", median(dock), median(plain),
              median(dock) / median(plain));
}

}  // namespace
}  // namespace td::shell
