// Standalone windows built for real on fixture pages over loopback, their chrome bar served by
// this build's control server: the first tab's title and icon reach the registry and GET
// /tbw/state, a new tab becomes the active one and the bar shows its title as text, tabs close,
// the bar toggles, the size rule holds, the tooltip window shows the hovered tab's card beside it,
// and only the focused window's tabs animate at full speed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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
#include "windows/tab_registry.h"
#include "windows/windows.h"

namespace td::windows {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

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
    install_window_routes();
    install_tbw_windows();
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
  }};
  shell::AppHandle app_ = shell::make_gtk_app_shell();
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

}  // namespace
}  // namespace td::windows
