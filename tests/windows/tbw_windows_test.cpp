// Standalone windows built for real on fixture pages over loopback, their chrome bar served by
// this build's control server: the first tab's title and icon reach the registry and GET
// /tbw/state, a new tab becomes the active one and the bar shows its title as text, tabs close,
// the bar toggles, the size rule holds, the tooltip window shows the hovered tab's card beside it,
// and only the focused window's tabs animate at full speed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "shell/app_shell.h"
#include "support/requirement.h"
#include "webview/webview_test_support.h"
#include "windows/desk/desk.h"
#include "windows/desk/tbw_windows.h"
#include "core/windows/tab_registry.h"
#include "core/windows/windows.h"

namespace td::windows {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(TbwRulesTest, SizesAndLabels) {
  const struct {
    TbwSize asked;
    std::optional<TbwSize> monitor;
    TbwSize want;
  } cases[] = {
      {{1360, 900}, TbwSize{1920, 1080}, {1360, 900}},
      {{2000, 1500}, TbwSize{1920, 1080}, {1766, 950}},
      {{2000, 1500}, std::nullopt, {2000, 1500}},
  };
  for (const auto& c : cases) {
    const TbwSize got = clamp_tbw_size(c.asked, c.monitor);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
  }
  EXPECT_TRUE(valid_window_label("tbw-123"));
  EXPECT_TRUE(valid_window_label("a/b:c_d"));
  EXPECT_FALSE(valid_window_label("tbw 1"));
  EXPECT_FALSE(valid_window_label("tbw-'x"));
  EXPECT_FALSE(valid_window_label(""));
}

TEST(TbwRulesTest, TheTipGoesBesideTheHoveredTabInPhysicalPixels) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  const struct {
    TipCorner corner;
    double scale, x, y;
    TipCorner want;
  } cases[] = {
      {{500, 300}, 2, 100, 44, {700, 388}},
      {{0, 0}, 1.5, 10.9, -10.9, {16, -16}},  // toward zero
      {{10, 10}, 1, std::nan(""), 44, {10, 54}},
      {{10, 10}, 1, 1e12, -1e12, {10 + kMax, 10 + kMin}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tip_position(c.corner, c.scale, c.x, c.y), c.want) << c.x << "," << c.y << " at " << c.scale;
  }
}

json eval_now(WebKitWebView* view, const std::string& script) {
  std::optional<json> value;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        *static_cast<std::optional<json>*>(data) = v ? json(std::string(jsc_value_to_string(v))) : json();
      },
      &value);
  EXPECT_TRUE(test::pump_until([&] { return value.has_value(); }, std::chrono::seconds(20)));
  return value.value_or(json());
}

class TbwWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::start_shell()) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    install_window_routes(test::host_frame_bus());
    window_events().install(tbw_window_events());
    view_commands().install({.answer = answer_tbw_command, .run = run_tbw_command});
    harness_.emplace(app_);
    // The chrome bar's address names the control port of the port configuration.
    base::PortConfig ports = base::PortConfig::defaults();
    ports.control = harness_->port();
    ASSERT_TRUE(ports.save());
  }
  void TearDown() override {
    for (const auto& label : shell::Shell::instance().window_labels()) {
      if (label.starts_with("tbw-")) shell::Shell::instance().window(label)->destroy();
    }
    test::pump_until([] { return base::wait_for_spawned_tasks(std::chrono::milliseconds(10)); });
  }

  // The tab web views of a window: its box's web views other than the chrome bar.
  static std::vector<WebKitWebView*> tabs_of(const std::string& label) {
    std::vector<WebKitWebView*> out;
    auto window = shell::Shell::instance().window(label);
    if (!window) return out;
    GtkWidget* chrome = GTK_WIDGET(window->web_view());
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(chrome)));
    for (GList* it = children; it; it = it->next) {
      if (WEBKIT_IS_WEB_VIEW(it->data) && it->data != chrome) out.push_back(WEBKIT_WEB_VIEW(it->data));
    }
    g_list_free(children);
    return out;
  }
  // Whether the page's animation frames are paced by a cap (a capped request gets a timer's id).
  static bool capped(WebKitWebView* tab) {
    return eval_now(tab, "String(requestAnimationFrame(function () {}) > 1000000000)") == "true";
  }

  // Where a widget lies in its window, in logical pixels.
  struct Rect {
    int x = -1, y = -1, width = -1, height = -1;
    bool operator==(const Rect&) const = default;
  };
  static Rect rect_of(GtkWidget* widget) {
    GtkAllocation area{};
    gtk_widget_get_allocation(widget, &area);
    Rect rect{-1, -1, area.width, area.height};
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &rect.x, &rect.y);
    return rect;
  }
  static std::string text_of(const Rect& r) { return fmt::format("({}, {}, {}x{})", r.x, r.y, r.width, r.height); }
  // The page of the window's first tab and its nested frame have loaded.
  static WebKitWebView* framed_tab(const std::string& label) {
    WebKitWebView* tab = nullptr;
    EXPECT_TRUE(test::pump_until([&] {
      const auto tabs = tabs_of(label);
      tab = tabs.empty() ? nullptr : tabs[0];
      return tab && eval_now(tab, "String(document.readyState === 'complete' && !!frames[0] && !!frames[0].__keys)") == "true";
    }));
    return tab;
  }
  static void focus(const std::string& label) {
    auto window = shell::Shell::instance().window(label);
    window->focus();
    ASSERT_TRUE(test::pump_until([&] { return window->is_focused(); }, std::chrono::seconds(20))) << label << " has no focus";
  }

  static std::string page(const std::string& path) { return "http://127.0.0.1:" + std::to_string(pages_.port()) + path; }
  json state(const std::string& label) {
    return test::run_blocking([&] { return harness_->get("/tbw/state?label=" + label).json(); });
  }

  static inline test::PageServer pages_{{
      {"/one", "<html><head><title>One</title><link rel=\"icon\" href=\"/i.ico\">"
               "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/i.svg\"><link rel=\"icon\" type=\"image/png\" href=\"/i.png\">"
               "</head><body>one</body></html>"},
      {"/two", "<html><head><title>  &lt;b&gt;Two&lt;/b&gt;  </title></head><body>two</body></html>"},
      {"/blank", "<html><body>no title</body></html>"},
      {"/data-icon", "<html><head><title>Data icon</title><link rel=\"icon\" type=\"image/svg+xml\""
                     " href=\"data:image/svg+xml,%3Csvg%3E%3C/svg%3E\"></head><body>data</body></html>"},
      {"/png-icon", "<html><head><title>Png icon</title><link rel=\"icon\" href=\"/i.ico\">"
                    "<link rel=\"icon\" type=\"image/png\" href=\"/i.png\"></head><body>png</body></html>"},
      // A page with a nested frame of the same origin; each records the keys it hears.
      {"/framed", "<html><head><title>Framed</title></head><body><input id=\"top\">"
                  "<iframe src=\"/inner\"></iframe><script>window.__keys = [];"
                  "addEventListener('keydown', function (e) { __keys.push(e.key); });</script></body></html>"},
      {"/inner", "<html><body><input id=\"inner\"><script>window.__keys = [];"
                 "addEventListener('keydown', function (e) { __keys.push(e.key); });</script></body></html>"},
  }};
  shell::AppHandle app_ = shell::make_app_shell();
  std::optional<test::DispatchHarness> harness_;
};

TEST_F(TbwWindows, TheFirstTabsTitleAndIconReachTheState) {
  auto built = build_tbw_window_opts(app_, page("/one"), std::nullopt, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(built) << built.error();
  const std::string label = built->value("label", "");
  EXPECT_EQ(built->value("title", ""), "127.0.0.1");
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw] Created mini-browser '" + label + "' (shown+focused) → " + page("/one")));
  json s;
  ASSERT_TRUE(test::pump_until([&] {
    s = state(label);
    return s["tabs"].size() == 1 && s["tabs"][0].value("title", "") == "One" &&
           s["tabs"][0].value("favicon", "") == page("/i.svg");
  })) << s.dump();
  EXPECT_EQ(s.value("url", ""), page("/one"));
  EXPECT_EQ(shell::Shell::instance().window(label)->title(), "One");
}

TEST_F(TbwWindows, NewTabsCloseTabsAndTheChromeBar) {
  auto built = build_tbw_window_opts(app_, page("/one"), std::string("tbw-tabs"), false, std::nullopt, std::nullopt);
  ASSERT_TRUE(built) << built.error();
  auto again = build_tbw_window_opts(app_, page("/one"), std::string("tbw-tabs"), false, std::nullopt, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("Failed to create window: ")) << again.error();

  on_tbw_nav(app_, {{"label", "tbw-tabs"}, {"action", "new-tab"}, {"url", page("/two")}});
  auto snapshot = tbw_tabs_snapshot("tbw-tabs");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->tabs.size(), 2u);
  EXPECT_EQ(snapshot->active, 1u);
  auto window = shell::Shell::instance().window("tbw-tabs");
  // The window is named after its active tab (the page's title as the page gives it).
  ASSERT_TRUE(test::pump_until([&] { return window->title() == "<b>Two</b>"; })) << window->title();
  EXPECT_EQ(tbw_tabs_snapshot("tbw-tabs")->tabs[1].title, "<b>Two</b>");

  // The chrome bar draws both tabs, the second's title as text.
  WebKitWebView* chrome = window->web_view();
  json texts;
  ASSERT_TRUE(test::pump_until([&] {
    texts = eval_now(chrome, "JSON.stringify(Array.prototype.map.call(document.querySelectorAll('#strip .tab .text'),"
                             " function (e) { return e.textContent; }).concat([document.querySelectorAll('#strip b').length]))");
    return texts.is_string() && json::parse(texts.get<std::string>(), nullptr, false) == json({"One", "<b>Two</b>", 0});
  })) << texts.dump();

  // Ctrl+Shift+L's road in the tab page, then the event: the bar hides and comes back.
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(chrome)));
  on_tbw_chrome_toggle(app_, {{"label", "tbw-tabs"}});
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(chrome)));
  on_tbw_chrome_toggle(app_, {{"label", "tbw-tabs"}});
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(chrome)));

  // Closing the inactive tab leaves the active one; closing the last closes the window.
  on_tbw_nav(app_, {{"label", "tbw-tabs"}, {"action", "close-tab"}, {"tab", 0}});
  EXPECT_EQ(tbw_tabs_snapshot("tbw-tabs")->active, 1u);
  on_tbw_nav(app_, {{"label", "tbw-tabs"}, {"action", "switch-tab"}});  // no tab: nothing
  on_tbw_nav(app_, {{"label", "tbw-tabs"}, {"action", "close-tab"}, {"tab", 2.5}});
  ASSERT_TRUE(test::pump_until([] { return !shell::Shell::instance().window("tbw-tabs"); }));
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw] last tab closed: window 'tbw-tabs' closed"));
  on_tbw_nav(app_, {{"label", "tbw-tabs"}, {"action", "back"}});
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw] nav 'back' ignored: no window tbw-tabs"));
}

TEST_F(TbwWindows, EventsOpenChromelessWindowsAndRefuseWhatCannotOpen) {
  on_tbw_open(app_, {{"url", page("/blank")}, {"label", "tbw-bare"}, {"chromeless", true}, {"title", "Bare"}});
  auto window = shell::Shell::instance().window("tbw-bare");
  ASSERT_TRUE(window);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window->web_view())));
  // Named after its tab, whose page has no title: the host.
  EXPECT_EQ(window->title(), "127.0.0.1");
  on_tbw_open(app_, json("not an object"));
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw] open via event failed: missing url"));
  on_tbw_open(app_, {{"url", "not a url"}, {"label", "tbw-bad"}});
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw] open via event failed: Bad URL: "));
  on_tbw_close(app_, {{"label", "tbw-bare"}});
  EXPECT_TRUE(test::pump_until([] { return !shell::Shell::instance().window("tbw-bare"); }));
}

// A page moved to another surface raises tbw-close, whose two reactions run one after the other:
// a window of one tab goes with its tip window; of three, the moved (active) tab leaves the
// registry first, and the window is closed all the same.
TEST_F(TbwWindows, TheMovedPagesCloseTakesItsTabAndItsWindow) {
  const auto close_event = [&](const char* label) {
    on_tbw_close(app_, {{"label", label}});
    on_tbw_close_tab(app_, {{"label", label}});
  };
  ASSERT_TRUE(build_tbw_window_opts(app_, page("/one"), std::string("tbw-moved-one"), false, std::nullopt, std::nullopt));
  close_event("tbw-moved-one");
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw] closed 'tbw-moved-one' (+tip) after move-to-surface"));
  EXPECT_TRUE(test::pump_until([] { return !shell::Shell::instance().window("tbw-moved-one"); }));

  ASSERT_TRUE(build_tbw_window_opts(app_, page("/one"), std::string("tbw-moved-three"), false, std::nullopt, std::nullopt));
  for (const char* path : {"/two", "/one"}) {
    on_tbw_nav(app_, {{"label", "tbw-moved-three"}, {"action", "new-tab"}, {"url", page(path)}});
  }
  ASSERT_TRUE(test::pump_until([&] { return tabs_of("tbw-moved-three").size() == 3; }));
  on_tbw_nav(app_, {{"label", "tbw-moved-three"}, {"action", "switch-tab"}, {"tab", 1}});
  close_event("tbw-moved-three");
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw] closed the moved TAB in 'tbw-moved-three' (window stays)"));
  const auto left = tbw_tabs_snapshot("tbw-moved-three");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->tabs.size(), 2u);
  EXPECT_TRUE(std::ranges::none_of(left->tabs, [](const TbwTab& tab) { return tab.id == 1; }));
  EXPECT_TRUE(test::pump_until([] { return !shell::Shell::instance().window("tbw-moved-three"); }));
  // A label without a window: neither reaction finds anything to close.
  close_event("tbw-moved-none");
  EXPECT_THAT(test::log_text(), Not(HasSubstr("'tbw-moved-none'")));
}

TEST_F(TbwWindows, TheTipWindowShowsTheCardBesideTheHoveredTabAndGoesWithItsWindow) {
  // A chromeless window has no bar to hover: no tip window is made for it.
  ASSERT_TRUE(build_tbw_window_opts(app_, page("/blank"), std::string("tbw-bare"), true, std::nullopt, std::nullopt));
  on_tbw_nav(app_, {{"label", "tbw-bare"}, {"action", "tip-show"}, {"x", 5}});
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw-tip] no tip window for tbw-bare"));
  EXPECT_FALSE(shell::Shell::instance().window("tbw-bare-tip"));

  ASSERT_TRUE(build_tbw_window_opts(app_, page("/one"), std::string("tbw-tipped"), false, std::nullopt, std::nullopt));
  auto window = shell::Shell::instance().window("tbw-tipped");
  window->set_position({120, 90});
  int ox = -1, oy = -1;
  ASSERT_TRUE(test::pump_until([&] {
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window->gtk_window())), &ox, &oy);
    return ox == 120 && oy == 90;
  })) << ox << "," << oy;
  tbw_set_tip("tbw-tipped", {"", "<b>Hovered</b>", "https://example.org/x"});

  // No "y": the card goes 44 pixels down, under the bar.
  on_tbw_nav(app_, {{"label", "tbw-tipped"}, {"action", "tip-show"}, {"x", 100}});
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw-tip] request label=tbw-tipped show=true x=100 y=44"));
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw-tip] shown at 220,134 (sf=1)"));
  auto tip = shell::Shell::instance().window("tbw-tipped-tip");
  ASSERT_TRUE(tip);
  EXPECT_TRUE(tip->is_visible());
  EXPECT_FALSE(tip->is_focused());
  int tx = -1, ty = -1;
  ASSERT_TRUE(test::pump_until([&] {
    gtk_window_get_position(tip->gtk_window(), &tx, &ty);
    return tx == 220 && ty == 134;
  })) << tx << "," << ty;
  // The card's page shows the hovered tab's title as text.
  json card;
  ASSERT_TRUE(test::pump_until([&] {
    card = eval_now(tip->web_view(), "document.body ? document.body.textContent : ''");
    return card.is_string() && card.get<std::string>().find("<b>Hovered</b>") != std::string::npos;
  })) << card.dump();

  on_tbw_nav(app_, {{"label", "tbw-tipped"}, {"action", "tip-hide"}});
  EXPECT_FALSE(tip->is_visible());
  on_tbw_nav(app_, {{"label", "tbw-tipped"}, {"action", "tip-show"}, {"x", 0}, {"y", 0}});
  EXPECT_TRUE(tip->is_visible());
  // Moving the window hides the card; closing it takes the tip window along.
  window->set_position({300, 200});
  ASSERT_TRUE(test::pump_until([&] { return !tip->is_visible(); }));
  on_tbw_close(app_, {{"label", "tbw-tipped"}});
  ASSERT_TRUE(test::pump_until([] { return !shell::Shell::instance().window("tbw-tipped-tip"); }));
}

// The focus decides: on a display of its own, since the run's shared display gives the focus to
// whichever test's window took it last.
TEST_F(TbwWindows, OnlyTheFocusedWindowsTabsAnimateAtFullSpeed) {
  if (!std::getenv("TD_OWN_DISPLAY_TESTS")) GTEST_SKIP() << "run through the windows_frame_caps_own_display entry";
  for (const char* label : {"tbw-fa", "tbw-fb", "tbw-fc"}) {
    ASSERT_TRUE(build_tbw_window_opts(app_, page("/one"), std::string(label), false, std::nullopt, std::nullopt));
  }
  on_tbw_nav(app_, {{"label", "tbw-fa"}, {"action", "new-tab"}, {"url", page("/two")}});
  ASSERT_TRUE(test::pump_until([&] { return tabs_of("tbw-fa").size() == 2; }));
  const auto focus = [&](const char* label) {
    shell::Shell::instance().window(label)->focus();
    ASSERT_TRUE(test::pump_until([&] { return shell::Shell::instance().window(label)->is_focused(); }));
  };
  const auto caps_are = [&](bool a, bool b, bool c) {
    return test::pump_until([&] {
      bool all = true;
      for (auto [label, want] : {std::pair{"tbw-fa", a}, {"tbw-fb", b}, {"tbw-fc", c}}) {
        for (WebKitWebView* tab : tabs_of(label)) all = all && capped(tab) == want;
      }
      return all;
    });
  };

  // Pages that finish loading after a refresh get their window's cap too.
  focus("tbw-fb");
  ASSERT_TRUE(caps_are(true, false, true));  // every tab of the others, the hidden one too
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw-speed] tbw-fb -> full (in front)"));
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw-speed] tbw-fa -> slow"));

  const std::size_t before = test::log_text().size();
  focus("tbw-fc");
  ASSERT_TRUE(caps_are(true, true, false));
  ASSERT_TRUE(test::pump_until([&] { return test::log_text().find("[tbw-speed] tbw-fb -> slow", before) != std::string::npos; }));
  const std::string later = test::log_text().substr(before);
  EXPECT_THAT(later, HasSubstr("[tbw-speed] tbw-fc -> full (in front)"));
  EXPECT_THAT(later, ::testing::Not(HasSubstr("[tbw-speed] tbw-fa ")));
  EXPECT_THAT(test::log_text(), ::testing::Not(HasSubstr("-tip ->")));
}


TEST_F(TbwWindows, TheBarKeepsItsHeightAndTheTabTakesTheRestAtEverySize) {
  constexpr int kRest = -2;  // the window's height less the bar's
  ASSERT_TRUE(build_tbw_window_opts(app_, page("/one"), std::string("tbw-laid"), false, std::nullopt, TbwSize{640, 480}));
  ASSERT_TRUE(build_tbw_window_opts(app_, page("/one"), std::string("tbw-flat"), true, std::nullopt, TbwSize{640, 480}));
  const struct {
    const char* label;
    int width, height;
    std::optional<Rect> bar;
    Rect tab;
  } cases[] = {
      {"tbw-laid", 700, 500, Rect{0, 0, 700, 44}, {0, 44, 700, 456}},
      // Asked for less than the bar's height, the window stops at the bar: nothing of the tab
      // shows (GTK lets the tab keep one pixel below the window's edge), never less than nothing.
      {"tbw-laid", 520, 30, Rect{0, 0, 520, 44}, {0, 44, 520, kRest}},
      {"tbw-laid", 800, 600, Rect{0, 0, 800, 44}, {0, 44, 800, 556}},
      {"tbw-flat", 600, 400, std::nullopt, {0, 0, 600, 400}},
  };
  for (const auto& c : cases) {
    auto window = shell::Shell::instance().window(c.label);
    gtk_window_resize(window->gtk_window(), c.width, c.height);
    GtkWidget* bar = GTK_WIDGET(window->web_view());
    GtkWidget* tab = GTK_WIDGET(tabs_of(c.label).at(0));
    int width = -1, height = -1;
    const bool settled = test::pump_until([&] {
      gtk_window_get_size(window->gtk_window(), &width, &height);
      Rect want = c.tab;
      if (want.height == kRest) want.height = std::max(height - 44, 0);
      // What shows of the tab: the part inside the window.
      Rect shown = rect_of(tab);
      shown.height = std::clamp(std::min(shown.y + shown.height, height) - shown.y, 0, shown.height);
      return shown == want && (c.bar ? rect_of(bar) == *c.bar : !gtk_widget_get_visible(bar));
    }, std::chrono::seconds(20));
    EXPECT_TRUE(settled) << c.label << " asked " << c.width << "x" << c.height << ", got " << width << "x" << height
                         << ": bar " << text_of(rect_of(bar)) << ", tab " << text_of(rect_of(tab));
    if (c.height < 44) {
      EXPECT_EQ(height, 44) << "the window did not shrink to the bar";
    }
  }

  // Toggling the bar twice gives the window back the layout it had.
  auto window = shell::Shell::instance().window("tbw-laid");
  GtkWidget* bar = GTK_WIDGET(window->web_view());
  GtkWidget* tab = GTK_WIDGET(tabs_of("tbw-laid").at(0));
  on_tbw_chrome_toggle(app_, {{"label", "tbw-laid"}});
  EXPECT_TRUE(test::pump_until([&] { return rect_of(tab) == Rect{0, 0, 800, 600}; })) << text_of(rect_of(tab));
  on_tbw_chrome_toggle(app_, {{"label", "tbw-laid"}});
  EXPECT_TRUE(test::pump_until([&] { return rect_of(tab) == Rect{0, 44, 800, 556} && rect_of(bar) == Rect{0, 0, 800, 44}; }))
      << text_of(rect_of(bar)) << " " << text_of(rect_of(tab));
}

// A page on the shell's page host name over http reaches this computer's loopback, yet it is a
// page like any other: no invoke bridge, and the permission rule refuses it.
TEST_F(TbwWindows, ATabOnTheShellsPageHostNameIsAForeignPage) {
  const std::string url = "http://tessaren-app.localhost:" + std::to_string(pages_.port()) + "/one";
  ASSERT_TRUE(build_tbw_window_opts(app_, url, std::string("tbw-named"), false, std::nullopt, std::nullopt));
  json s;
  ASSERT_TRUE(test::pump_until([&] {
    s = state("tbw-named");
    return s["tabs"].size() == 1 && s["tabs"][0].value("title", "") == "One";
  })) << s.dump();
  WebKitWebView* tab = tabs_of("tbw-named").at(0);
  EXPECT_EQ(eval_now(tab, "typeof window.__TD_BRIDGE__ + ',' + typeof (window.webkit && window.webkit.messageHandlers &&"
                          " window.webkit.messageHandlers.tdInvoke)"),
            "undefined,undefined");
  eval_now(tab, "Notification.requestPermission().then(function (p) { window.__asked = p; }); 'asked'");
  json asked;
  ASSERT_TRUE(test::pump_until([&] {
    asked = eval_now(tab, "String(window.__asked)");
    return asked != "undefined";
  })) << asked.dump();
  EXPECT_EQ(asked, "denied");
  EXPECT_THAT(test::log_text(), HasSubstr("[webkit] permission request denied for " + url.substr(0, url.size() - 4)));
}

// Real key presses need the focus: on a display of its own.
TEST_F(TbwWindows, CtrlShiftLInTheTabsTopFrameTogglesTheBar) {
  if (!std::getenv("TD_OWN_DISPLAY_TESTS")) GTEST_SKIP() << "run through the windows_frame_caps_own_display entry";
  ASSERT_TRUE(build_tbw_window_opts(app_, page("/framed"), std::string("tbw-keys"), false, std::nullopt, std::nullopt));
  WebKitWebView* tab = framed_tab("tbw-keys");
  ASSERT_TRUE(tab);
  GtkWidget* bar = GTK_WIDGET(shell::Shell::instance().window("tbw-keys")->web_view());
  focus("tbw-keys");
  gtk_widget_grab_focus(GTK_WIDGET(tab));
  const auto press = [&](const char* focus_script) {
    eval_now(tab, focus_script);
    ASSERT_EQ(std::system("xdotool key --clearmodifiers ctrl+shift+l"), 0);
  };
  const char* in_top = "frames[0].document.activeElement.blur(); window.focus(); document.getElementById('top').focus(); 'top'";
  const char* in_frame = "frames[0].focus(); frames[0].document.getElementById('inner').focus(); 'inner'";

  press(in_top);
  ASSERT_TRUE(test::pump_until([&] { return !gtk_widget_get_visible(bar); })) << "the first press did not hide the bar";
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw] chrome HIDDEN on 'tbw-keys'"));

  // In the nested frame the keys reach the frame's page and nothing else.
  press(in_frame);
  ASSERT_TRUE(test::pump_until([&] { return eval_now(tab, "String(frames[0].__keys.indexOf('L') >= 0)") == "true"; }));
  EXPECT_FALSE(gtk_widget_get_visible(bar));

  press(in_top);
  ASSERT_TRUE(test::pump_until([&] { return gtk_widget_get_visible(bar); })) << "the second press did not bring the bar back";
  EXPECT_THAT(test::log_text(), HasSubstr("[tbw] chrome REVEALED on 'tbw-keys'"));
}

// The focus decides the caps the program sends: on a display of its own.
TEST_F(TbwWindows, AFrameCapPacesTheAnimationFramesOfEveryFrame) {
  if (!std::getenv("TD_OWN_DISPLAY_TESTS")) GTEST_SKIP() << "run through the windows_frame_caps_own_display entry";
  ASSERT_TRUE(build_tbw_window_opts(app_, page("/framed"), std::string("tbw-paced"), true, std::nullopt, std::nullopt));
  WebKitWebView* tab = framed_tab("tbw-paced");
  ASSERT_TRUE(tab);
  focus("tbw-paced");
  ASSERT_TRUE(test::pump_until([&] { return !capped(tab); }));

  eval_now(tab, R"((function () {
    var r = window.__paced = {};
    window.__tdSetFrameCap(10);
    var start = performance.now();
    r.first = requestAnimationFrame(function () { r.delay = performance.now() - start; });
    var dropped = requestAnimationFrame(function () { r.dropped = true; });
    cancelAnimationFrame(dropped);
    requestAnimationFrame(function () { r.last = true; });
    return 'paced';
  })())");
  json paced;
  ASSERT_TRUE(test::pump_until([&] {
    const json text = eval_now(tab, "JSON.stringify(window.__paced)");
    paced = text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
    return paced.is_object() && paced.contains("last");
  })) << paced.dump();
  EXPECT_GT(paced.value("first", 0.0), 1e9);
  EXPECT_GE(paced.value("delay", 0.0), 95) << "a capped frame came before its 100 ms";
  EXPECT_FALSE(paced.contains("dropped")) << "a cancelled frame ran";
  // 0 gives new requests the engine's pacing again.
  EXPECT_EQ(eval_now(tab, "__tdSetFrameCap(0); String(requestAnimationFrame(function () {}) < 1000000000)"), "true");

  // The window's cap reaches the nested frame as a message: slow while another window has the
  // focus, full speed again with the focus back. (The caps the program sends on a focus change
  // would overwrite any the test set itself.)
  const char* inner_capped = "String(frames[0].requestAnimationFrame(function () {}) > 1000000000)";
  ASSERT_TRUE(build_tbw_window_opts(app_, page("/one"), std::string("tbw-front"), true, std::nullopt, std::nullopt));
  focus("tbw-front");
  EXPECT_TRUE(test::pump_until([&] { return eval_now(tab, inner_capped) == "true"; })) << "the nested frame kept its pace";
  focus("tbw-paced");
  EXPECT_TRUE(test::pump_until([&] { return eval_now(tab, inner_capped) == "false"; })) << "the nested frame stayed slow";
}

// The monitor's size in logical pixels bounds a new window: on a display of its own, 3840x2160 at
// scale 2.
TEST_F(TbwWindows, NewWindowsFitTheMonitorInLogicalPixels) {
  if (!std::getenv("TD_SCALED_DISPLAY_TESTS")) GTEST_SKIP() << "run through the windows_scaled_display entry";
  const struct {
    const char* label;
    std::optional<TbwSize> asked;
    int width, height;
  } cases[] = {
      {"tbw-default", std::nullopt, 1360, 900},
      {"tbw-large", TbwSize{2000, 1500}, 1766, 950},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(build_tbw_window_opts(app_, page("/blank"), std::string(c.label), false, std::nullopt, c.asked));
    auto window = shell::Shell::instance().window(c.label);
    EXPECT_EQ(window->scale_factor(), 2) << c.label;
    int width = -1, height = -1;
    EXPECT_TRUE(test::pump_until([&] {
      gtk_window_get_size(window->gtk_window(), &width, &height);
      return width == c.width && height == c.height;
    }, std::chrono::seconds(20))) << c.label << ": " << width << "x" << height;
  }
}


// The followers keep the registry on the tabs' pages: icons (png over ico; a data: address is no
// icon), an inactive tab's title, a fragment, and a page gone to about:blank; "move" hands the
// active tab's page to the main window.
TEST_F(TbwWindows, TabsFollowTheirPagesAndMoveHandsTheActivePageOver) {
  ASSERT_TRUE(build_tbw_window_opts(app_, page("/data-icon"), std::string("tbw-follow"), false, std::nullopt, std::nullopt));
  on_tbw_nav(app_, {{"label", "tbw-follow"}, {"action", "new-tab"}, {"url", page("/png-icon")}});
  const auto tab_state = [&](std::size_t i) {
    const json s = state("tbw-follow");
    return s["tabs"].size() > i ? s["tabs"][i] : json::object();
  };
  // One capture pass takes the tabs in order: once the second has its icon the first was seen.
  ASSERT_TRUE(test::pump_until([&] { return tab_state(1).value("favicon", "") == page("/i.png"); }))
      << state("tbw-follow").dump();
  EXPECT_EQ(tab_state(0).value("favicon", "?"), "");

  auto window = shell::Shell::instance().window("tbw-follow");
  ASSERT_TRUE(test::pump_until([&] { return window->title() == "Png icon" && tab_state(0).value("title", "") == "Data icon"; }));
  const auto tabs = tabs_of("tbw-follow");
  ASSERT_EQ(tabs.size(), 2u);
  // The inactive tab's new title reaches the registry only.
  eval_now(tabs[0], "document.title = 'Renamed'; 'renamed'");
  ASSERT_TRUE(test::pump_until([&] { return tab_state(0).value("title", "") == "Renamed"; }));
  EXPECT_EQ(window->title(), "Png icon");
  // A fragment is recorded; about:blank is not.
  eval_now(tabs[1], "location.hash = 'part'; 'moved'");
  ASSERT_TRUE(test::pump_until([&] { return tab_state(1).value("url", "") == page("/png-icon#part"); }))
      << tab_state(1).dump();
  eval_now(tabs[1], "location.href = 'about:blank'; 'left'");
  ASSERT_TRUE(test::pump_until([&] {
    const char* uri = webkit_web_view_get_uri(tabs[1]);
    return uri && std::string(uri) == "about:blank";
  }));
  EXPECT_EQ(tab_state(1).value("url", ""), page("/png-icon#part"));

  std::optional<json> asked;
  const auto id = shell::Shell::instance().listen("browser-open-request",
                                                  [&](const shell::AppEvent& e) { asked = e.payload; });
  on_tbw_nav(app_, {{"label", "tbw-follow"}, {"action", "switch-tab"}, {"tab", 0}});
  on_tbw_nav(app_, {{"label", "tbw-follow"}, {"action", "move"}});
  EXPECT_TRUE(test::pump_until([&] { return asked.has_value(); }));
  shell::Shell::instance().unlisten(id);
  EXPECT_EQ(asked.value_or(json()), json({{"url", page("/data-icon")},
                                          {"fresh", false},
                                          {"force", false},
                                          {"must_show", true},
                                          {"trigger", "tbw-move"},
                                          {"id", "tbw-move:tbw-follow"},
                                          {"page_title", "Renamed"},
                                          {"page_favicon", ""}}));
  // The tab stays until the main window's open reports back.
  EXPECT_EQ(tbw_tab_count("tbw-follow"), 2u);
}

}  // namespace
}  // namespace td::windows
