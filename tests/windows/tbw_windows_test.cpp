// Standalone windows built for real on fixture pages over loopback, their chrome bar served by
// this build's control server: the first tab's title and icon reach the registry and GET
// /tbw/state, a new tab becomes the active one and the bar shows its title as text, tabs close,
// the bar toggles, and the size rule holds.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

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

}  // namespace
}  // namespace td::windows
