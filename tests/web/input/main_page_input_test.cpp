// The main page by real pointer and keys (xdotool, on a display of this test's own): tabs dragged
// onto each drop zone, the Velk menu and a bulk close answered in the shared confirm dialog by
// keyboard, and the tab list by arrow keys.

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>

#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

// Each pane with its tab names and its place on the page.
constexpr const char* kPanes = R"JS(JSON.stringify([...document.querySelectorAll('.panel-wrapper')].map((p) => {
  const r = p.getBoundingClientRect();
  return {names: [...p.querySelectorAll('.td-tab-name')].map((n) => n.textContent), x: Math.round(r.left), y: Math.round(r.top)};
})))JS";

class MainPageInputTest : public MainPageTest {
 protected:
  void SetUp() override {
    MainPageTest::SetUp();
    if (std::system("command -v xdotool > /dev/null") != 0) TD_REQUIREMENT_MISSING() << "needs xdotool";
  }

  json panes(Window& window) {
    auto v = eval(window, kPanes);
    return v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json::array();
  }

  // The window's origin on the screen.
  std::pair<int, int> origin(Window& window) {
    int x = 0, y = 0;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return {x, y};
  }

  // A point of the page (from a script answering [x, y] in page pixels) on the screen.
  std::pair<int, int> point(Window& window, const std::string& js) {
    auto v = eval(window, "JSON.stringify(" + js + ")");
    const auto p = v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json();
    EXPECT_TRUE(p.is_array() && p.size() == 2) << js;
    const auto [ox, oy] = origin(window);
    return p.is_array() && p.size() == 2 ? std::pair{ox + p[0].get<int>(), oy + p[1].get<int>()} : std::pair{0, 0};
  }

  void xdo(const std::string& args) {
    const std::string command = "xdotool " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  // Presses on `from`, moves in steps to `to` and lets go; each step reaches the page first.
  void drag(Window& window, std::pair<int, int> from, std::pair<int, int> to) {
    const auto at = [](std::pair<int, int> p) { return std::to_string(p.first) + " " + std::to_string(p.second); };
    xdo("mousemove --sync " + at(from));
    xdo("mousedown 1");
    page_clock(window, 50);
    for (int step = 1; step <= 4; ++step) {
      xdo("mousemove --sync " + at({from.first + (to.first - from.first) * step / 4, from.second + (to.second - from.second) * step / 4}));
      page_clock(window, 30);
    }
    xdo("mouseup 1");
    page_clock(window, 200);
  }

  void keys(Window& window, const std::string& names) {
    window.focus();
    ASSERT_TRUE(pump_until([&] { return window.is_focused(); }, std::chrono::seconds(10))) << "no focus";
    xdo("key --clearmodifiers " + names);
  }

  std::string focused_text(Window& window) {
    auto v = eval(window, "(document.activeElement && document.activeElement.textContent || '').trim()");
    return v && v->is_string() ? v->get<std::string>() : "";
  }

  // Lets the page's own clock run for `ms` milliseconds.
  void page_clock(Window& window, int ms) {
    done = false;
    ASSERT_TRUE(eval(window, "setTimeout(() => window.__TD_BRIDGE__.invoke('probe_done'), " + std::to_string(ms) + "); 1"));
    ASSERT_TRUE(pump_until([&] { return done; }));
  }
};

// Where on the page: the Wiki tab's centre, and points of a pane's body by fractions.
const std::string kWiki = "(() => { const r = document.querySelector('[data-tab-id=desktop-tab-webview]').getBoundingClientRect(); "
                          "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()";
std::string body_point(const std::string& pane, double fx, double fy) {
  return "(() => { const r = document.querySelector('[data-pane-body=" + pane + "]').getBoundingClientRect(); return [Math.round(r.left + r.width * " +
         std::to_string(fx) + "), Math.round(r.top + r.height * " + std::to_string(fy) + ")]; })()";
}

TEST_F(MainPageInputTest, ATabDroppedOnEachZoneLandsThere) {
  struct Case {
    std::string zone, target;
    std::function<bool(const json&)> landed;
  };
  const auto names = [](const json& p) { return p["names"]; };
  const std::vector<Case> cases = {
      {"add-tab on the strip", "(() => { const r = document.querySelector('[data-tab-id=desktop-tab-vscode]').getBoundingClientRect(); return [Math.round(r.right + 30), Math.round(r.top + r.height / 2)]; })()",
       [&](const json& p) { return p.size() == 2 && names(p[0]) == json({"VS Code", "Wiki"}) && names(p[1]) == json({"Welcome"}); }},
      {"swap", body_point("desktop-pane-left", 0.5, 0.6),
       [&](const json& p) { return p.size() == 2 && names(p[0]) == json({"Wiki"}) && names(p[1]) == json({"Welcome", "VS Code"}); }},
      {"split-right", body_point("desktop-pane-left", 0.93, 0.6),
       [&](const json& p) { return p.size() == 3 && names(p[1]) == json({"Wiki"}) && p[1]["x"] > p[0]["x"] && p[1]["y"] == p[0]["y"]; }},
      {"split-down", body_point("desktop-pane-left", 0.5, 0.93),
       [&](const json& p) { return p.size() == 3 && names(p[1]) == json({"Wiki"}) && p[1]["x"] == p[0]["x"] && p[1]["y"] > p[0]["y"]; }},
      {"split-up", body_point("desktop-pane-left", 0.5, 0.2),
       [&](const json& p) { return p.size() == 3 && names(p[0]) == json({"Wiki"}) && p[1]["x"] == p[0]["x"] && p[1]["y"] > p[0]["y"]; }},
      {"split-left of its own pane", body_point("desktop-pane-right", 0.07, 0.6),
       [&](const json& p) { return p.size() == 3 && names(p[1]) == json({"Wiki"}) && names(p[2]) == json({"Welcome"}) && p[1]["x"] < p[2]["x"]; }},
      {"re-order in its own strip", "(() => { const r = document.querySelector('[data-tab-id=desktop-tab-welcome]').getBoundingClientRect(); return [Math.round(r.left + 4), Math.round(r.top + r.height / 2)]; })()",
       [&](const json& p) { return p.size() == 2 && names(p[1]) == json({"Wiki", "Welcome"}); }},
  };
  auto window = main_page();
  ASSERT_TRUE(window);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // A fresh page with the default layout (the old one is marked, so that its panes do not count).
    proxy.preload(nullptr);
    ASSERT_TRUE(eval(*window, "window.__before = true; 1"));
    window->load_url(app_url("/"));
    ASSERT_TRUE(pump_until([&] {
      return eval(*window, "window.__before === undefined") == json(true) && panes(*window).size() == 2 && tabs(*window).size() == 3;
    }));
    page_clock(*window, 300);
    drag(*window, point(*window, kWiki), point(*window, c.target));
    json now;
    EXPECT_TRUE(pump_until([&] {
      now = panes(*window);
      return c.landed(now);
    }, std::chrono::seconds(10)))
        << now.dump();
    // The drag is over: no overlay is left and the drag class is gone.
    auto left = eval(*window, "!!document.querySelector('.td-drop-zone') || document.body.classList.contains('tessaren-tab-dragging')");
    EXPECT_TRUE(pump_until([&] { return eval(*window, "!!document.querySelector('.td-drop-zone') || document.body.classList.contains('tessaren-tab-dragging')") == json(false); }))
        << (left ? left->dump() : "");
  }
}

TEST_F(MainPageInputTest, TheVelkMenuWorksByKeyboard) {
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(eval(*window, "document.querySelector('button[title=Menu]').focus(); 1"));
  keys(*window, "Return");
  ASSERT_TRUE(pump_until([&] { return focused_text(*window) == "Manage AIs"; })) << focused_text(*window);
  keys(*window, "Down");
  EXPECT_TRUE(pump_until([&] { return focused_text(*window) == "Settings"; })) << focused_text(*window);
  keys(*window, "End");
  EXPECT_TRUE(pump_until([&] { return focused_text(*window) == "Quit Tessaren"; })) << focused_text(*window);
  keys(*window, "Down");
  EXPECT_TRUE(pump_until([&] { return focused_text(*window) == "Manage AIs"; })) << focused_text(*window);
  keys(*window, "Escape");
  EXPECT_TRUE(pump_until([&] { return eval(*window, "!!document.querySelector('[aria-label=\"Velk menu\"]')") == json(false); }));
  auto opener = eval(*window, "document.activeElement.getAttribute('title')");
  EXPECT_EQ(opener, json("Menu"));
}

// In full screen the exit hint shows for its 4 s, then again whenever the real pointer comes to its
// place at the top edge, and goes when the pointer leaves.
TEST_F(MainPageInputTest, TheFullScreenHintComesBackUnderThePointer) {
  auto window = main_page();
  ASSERT_TRUE(window);
  const std::string hint = "!!document.querySelector('.td-fullscreen-hint')";
  ASSERT_TRUE(eval(*window, "document.querySelector('button[title=Menu]').click(); 1"));
  ASSERT_TRUE(pump_until([&] {
    return eval(*window, "(() => { const b = [...document.querySelectorAll('[aria-label=\"Velk menu\"] [role=menuitem]')]"
                         ".find((e) => e.textContent.trim() === 'Fullscreen'); if (b) b.click(); return !!b; })()") == json(true);
  }));
  ASSERT_TRUE(pump_until([&] { return eval(*window, hint) == json(true); })) << "no hint on entering full screen";
  const auto away = point(*window, "[Math.round(innerWidth / 2), Math.round(innerHeight / 2)]");
  const auto at = [](std::pair<int, int> p) { return std::to_string(p.first) + " " + std::to_string(p.second); };
  xdo("mousemove --sync " + at(away));
  ASSERT_TRUE(pump_until([&] { return eval(*window, hint) == json(false); })) << "the hint never went";

  const auto edge = point(*window, "[Math.round(innerWidth / 2), 2]");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    xdo("mousemove --sync " + at(edge));
    EXPECT_TRUE(pump_until([&] { return eval(*window, hint) == json(true); })) << "the pointer at the top edge brought no hint";
    // Down from the edge onto the hint itself, it stays.
    if (round == 0) {
      xdo("mousemove --sync " + at({edge.first, edge.second + 20}));
      page_clock(*window, 200);
      EXPECT_EQ(eval(*window, hint), json(true)) << "the hint went from under the pointer";
    }
    xdo("mousemove --sync " + at(away));
    EXPECT_TRUE(pump_until([&] { return eval(*window, hint) == json(false); })) << "the hint stayed after the pointer left";
  }
}

// The tab strip is a tab list: arrows, Home and End choose the pane's tab and take the focus along;
// the gutter between panes moves by keys.
TEST_F(MainPageInputTest, ArrowKeysChooseTheTabAndMoveTheGutter) {
  auto window = main_page();
  ASSERT_TRUE(window);
  const std::string focused_tab = "document.activeElement.dataset.tabId || ''";
  const auto selected = [&](const std::string& name) {
    return pump_until([&] {
      const json t = tab_named(*window, name);
      return t.is_object() && t["selected"] == true && eval(*window, focused_tab) == json(t["id"]);
    });
  };
  ASSERT_TRUE(eval(*window, "document.querySelector('[data-tab-id=desktop-tab-welcome]').focus(); 1"));
  keys(*window, "Right");
  EXPECT_TRUE(selected("Wiki")) << tabs(*window).dump();
  keys(*window, "Right");
  EXPECT_TRUE(selected("Welcome")) << tabs(*window).dump();
  keys(*window, "End");
  EXPECT_TRUE(selected("Wiki")) << tabs(*window).dump();
  keys(*window, "Home");
  EXPECT_TRUE(selected("Welcome")) << tabs(*window).dump();
  keys(*window, "Left");
  EXPECT_TRUE(selected("Wiki")) << tabs(*window).dump();

  // The gutter between the panes is a separator: arrows move it by a twentieth, End to the limit.
  const std::string gutter = "document.querySelector('[data-split-id=desktop-root-split] > .td-gutter')";
  const std::string value = "Number(" + gutter + ".getAttribute('aria-valuenow'))";
  const auto before = eval(*window, value);
  ASSERT_TRUE(before && before->is_number()) << (before ? before->dump() : "");
  ASSERT_TRUE(eval(*window, gutter + ".focus(); 1"));
  keys(*window, "Right");
  EXPECT_TRUE(pump_until([&] { return eval(*window, value) == json(before->get<int>() + 5); })) << eval(*window, value)->dump();
  keys(*window, "End");
  EXPECT_TRUE(pump_until([&] { return eval(*window, value) == json(90); })) << eval(*window, value)->dump();
  EXPECT_TRUE(pump_until([&] { return proxy.layout()["root"]["ratio"] == json(0.9); })) << proxy.layout().dump();
}

TEST_F(MainPageInputTest, ClosingFiveOrMoreTabsAsksFirstAndIsAnsweredByKeyboard) {
  auto window = main_page();
  ASSERT_TRUE(window);
  // Six more tabs beside the welcome page (the editor's pane keeps the editor alone).
  for (int i = 0; i < 6; ++i) {
    Shell::instance().emit_to("td", "tessaren-ui-command",
                              {{"request_id", "x" + std::to_string(i)}, {"id", "extwv.open"}, {"args", {{"url", "https://site" + std::to_string(i) + ".test/"}}}});
  }
  ASSERT_TRUE(pump_until([&] { return tabs(*window).size() == 9; }));

  const auto close_others = [&] {
    ASSERT_TRUE(eval(*window, "document.querySelector('[data-tab-id=desktop-tab-welcome]').focus(); 1"));
    keys(*window, "shift+F10");
    ASSERT_TRUE(pump_until([&] { return eval(*window, "!!document.querySelector('[aria-label=\"Tab menu\"]')") == json(true); }));
    for (int i = 0; i < 30 && focused_text(*window) != "Close Others"; ++i) keys(*window, "Down");
    ASSERT_EQ(focused_text(*window), "Close Others");
    keys(*window, "Return");
  };
  const std::string dialog = "(() => { const d = document.querySelector('.td-confirm'); return d ? d.querySelector('h2').textContent + '|' + "
                             "d.querySelector('.td-confirm-message').textContent : ''; })()";

  // Escape keeps every tab.
  close_others();
  ASSERT_TRUE(pump_until([&] { return eval(*window, dialog) == json("Close 7 tabs?|This will close 7 tabs in this pane."); }))
      << eval(*window, dialog)->dump();
  keys(*window, "Escape");
  ASSERT_TRUE(pump_until([&] { return eval(*window, dialog) == json(""); }));
  EXPECT_EQ(tabs(*window).size(), 9u);

  // Ticking "Don't ask again" and Enter closes them; the question is not asked again.
  close_others();
  ASSERT_TRUE(pump_until([&] { return eval(*window, dialog) != json(""); }));
  EXPECT_EQ(focused_text(*window), "");  // the check box comes first
  keys(*window, "space Return");
  json list = wait_tabs(*window, [](const json& l) { return l.size() == 2; });
  EXPECT_EQ(list[1]["name"], "Welcome");
  EXPECT_EQ(eval(*window, "localStorage.getItem('tabBulkCloseConfirmDismissed')"), json("true"));
}

// The AI picker's countdown by real pointer moves: a 5 px jitter leaves it running, 10 px stops it;
// then the picker's keys choose.
TEST_F(MainPageInputTest, TheAiPickerCountdownStopsOnlyForARealMove) {
  auto window = main_page();
  ASSERT_TRUE(window);
  Shell::instance().emit("ai-pick-request", {{"id", "pick-x"}, {"options", json::array({"claude", "codex", "kimi"})}, {"countdown_sec", 60}});
  const std::string counting = "!!document.querySelector('[data-countdown]')";
  ASSERT_TRUE(pump_until([&] { return eval(*window, counting) == json(true); }));
  const auto [x, y] = point(*window, "[Math.round(innerWidth / 2), Math.round(innerHeight / 2)]");
  const auto at = [](int px, int py) { return std::to_string(px) + " " + std::to_string(py); };
  xdo("mousemove --sync " + at(x, y));
  page_clock(*window, 100);
  xdo("mousemove --sync " + at(x + 5, y));
  page_clock(*window, 100);
  EXPECT_EQ(eval(*window, counting), json(true)) << "a 5 px move stopped the countdown";
  xdo("mousemove --sync " + at(x + 10, y));
  ASSERT_TRUE(pump_until([&] { return eval(*window, counting) == json(false); })) << "a 10 px move did not stop it";

  keys(*window, "Right Return");
  ASSERT_TRUE(pump_until([&] {
    return std::ranges::any_of(posts_to("/ai-threads/pick"), [](const json& p) { return p.contains("type"); });
  }));
  for (const auto& p : posts_to("/ai-threads/pick")) {
    if (p.contains("type")) {
      EXPECT_EQ(p, (json{{"id", "pick-x"}, {"type", "codex"}, {"remember", false}, {"auto", false}}));
    }
  }
}

}  // namespace
}  // namespace td::shell
