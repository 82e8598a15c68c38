// The panel web views over the main window: the label rule and the rectangles as tables, then real
// web views in the overlay of a real main window: sync, hidden, shared labels, the title event,
// zoom and restore, the fullscreen hook's report, nav and close.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/recording_app_shell.h"
#include "support/requirement.h"
#include "webview/child_views.h"
#include "webview/webview_test_support.h"
#include "webview/window/panel_layer.h"
#include "windows/desk/panel_views.h"
#include "windows/desk/tbw_windows.h"
#include "core/windows/windows.h"

namespace td::windows {
namespace {

// The engine's view of a panel web view, none when there is no such panel.
WebKitWebView* panel_web_view(std::string_view label) {
  webview::ChildView* view = windows::panel_view(label);
  return view ? view->web_view() : nullptr;
}

using nlohmann::json;

TEST(PanelRulesTest, LabelsRectanglesAndTheZoomDialog) {
  EXPECT_EQ(panel_wv_label("a.b"), "panelwv-a-b");
  EXPECT_EQ(panel_wv_label("a-b"), "panelwv-a-b");
  EXPECT_EQ(panel_wv_label("\xC3\x84" "1"), "panelwv--1");
  EXPECT_EQ(panel_wv_label("Wiki"), "panelwv-Wiki");
  EXPECT_EQ(page_scale(1.25), 1.25);
  EXPECT_EQ(page_scale(0.2), 1.0);
  EXPECT_EQ(page_scale(std::nan("")), 1.0);
  EXPECT_EQ(panel_sync_rect(10, 20, 300, 200, 1.25, true), (LogicalRect{12.5, 25, 375, 250}));
  EXPECT_EQ(panel_sync_rect(10, 20, 0, 0, 1, true), (LogicalRect{10, 20, 1, 1}));
  EXPECT_EQ(panel_sync_rect(10, 20, 300, 200, 1, false), (LogicalRect{-32000, -32000, 1, 1}));
  EXPECT_EQ(panel_zoom_rect(std::pair{1000.0, 600.0}), (LogicalRect{50, 84, 900, 486}));
  EXPECT_EQ(panel_zoom_rect(std::pair{2000.0, 2000.0}), (LogicalRect{100, 100, 1800, 1800}));
  EXPECT_EQ(panel_zoom_rect(std::nullopt), (LogicalRect{60, 84, 1080, 676}));
}

class PanelViews : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::start_shell()) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    panel_commands().install({.run = run_panel_command});
    panel_zoom().install({.zoomed_labels = zoomed_panel_labels, .set_fullscreen = set_panel_fullscreen});
    window_events().install(tbw_window_events());
    parked_.clear();
    panel_parking().install({.set_parked = [](std::string_view label, bool on) {
                               parked_.push_back(std::string(label) + (on ? " parked" : " shown"));
                             },
                             .forget = [](std::string_view label) { parked_.push_back(std::string(label) + " forgotten"); }});
    // One main window for the process: its web view is wrapped in the panel overlay once.
    if (!main_window_) {
      shell::WindowOptions options;
      options.label = "td";
      options.url = page("/main");
      options.inner_size = {1000, 600};
      auto window = shell::Shell::instance().create_window(options);
      ASSERT_TRUE(window) << window.error();
      main_window_ = *window;
      webview::wrap_main(*main_window_);
    }
  }
  void TearDown() override {
    for (const char* id : {"a.b", "wiki"}) command("panel_webview_close", {{"panelId", id}});
  }

  std::expected<json, std::string> command(const std::string& name, json args) {
    return test::run_async(run_command(name, std::move(args), app_));
  }
  static std::string page(const std::string& path) { return "http://127.0.0.1:" + std::to_string(pages_.port()) + path; }
  static std::optional<webview::PanelRect> rect_of(std::string_view label) {
    WebKitWebView* view = panel_web_view(label);
    return view ? webview::placed_rect(GTK_WIDGET(view)) : std::nullopt;
  }
  // The script's value as text in the panel's web view ("error" when it threw).
  static std::string panel_eval(std::string_view label, const std::string& script) {
    std::optional<std::string> value;
    webkit_web_view_evaluate_javascript(
        panel_web_view(label), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          JSCValue* got = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          auto* out = static_cast<std::optional<std::string>*>(data);
          if (!got) {
            *out = "error";
            return;
          }
          char* text = jsc_value_to_string(got);
          *out = text;
          g_free(text);
          g_object_unref(got);
        },
        &value);
    test::pump_until([&] { return value.has_value(); });
    return value.value_or("no answer");
  }
  std::vector<shell::RecordingAppShell::Call> emitted(std::string_view event) const {
    std::vector<shell::RecordingAppShell::Call> out;
    for (auto& call : app_->calls_of("emit")) {
      if (call.event == event) out.push_back(call);
    }
    return out;
  }

  static inline test::PageServer pages_{{{"/main", "<html><body>main</body></html>"},
                           {"/panel", "<html><head><title>Panel page</title></head><body>panel</body></html>"},
                           {"/other", "<html><head><title>Other</title></head></html>"}}};
  std::shared_ptr<shell::RecordingAppShell> app_ = std::make_shared<shell::RecordingAppShell>();
  static inline std::shared_ptr<shell::Window> main_window_;
  // What the panels told the window layer of their parking, in order.
  static inline std::vector<std::string> parked_;
};

TEST_F(PanelViews, SyncCreatesOnceMovesHidesAndReportsTheTitle) {
  EXPECT_EQ(command("panel_webview_sync", {{"panelId", "a.b"}, {"url", page("/panel")}, {"x", 10}, {"y", 20}, {"w", 300},
                                           {"h", 200}, {"visible", true}}),
            json({{"existed", false}, {"ok", true}}));
  EXPECT_EQ(rect_of("panelwv-a-b"), (webview::PanelRect{10, 20, 300, 200}));
  ASSERT_TRUE(test::pump_until([&] { return !emitted("panel-webview-title").empty(); }));
  const auto title = emitted("panel-webview-title").front().payload;
  EXPECT_EQ(title.value("label", ""), "panelwv-a-b");
  EXPECT_EQ(title.value("title", ""), "Panel page");
  EXPECT_EQ(title.value("url", ""), page("/panel"));

  // Another id with the same label is the same web view; sync moves it and never navigates.
  EXPECT_EQ(command("panel_webview_sync", {{"panelId", "a-b"}, {"url", page("/other")}, {"x", 0}, {"y", 0}, {"w", 0},
                                           {"h", 50}, {"visible", true}}),
            json({{"existed", true}, {"ok", true}}));
  EXPECT_EQ(rect_of("panelwv-a-b"), (webview::PanelRect{0, 0, 1, 50}));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(panel_web_view("panelwv-a-b"))), page("/panel"));
  command("panel_webview_sync", {{"panelId", "a.b"}, {"url", ""}, {"x", 5}, {"y", 5}, {"w", 5}, {"h", 5}, {"visible", false}});
  EXPECT_EQ(rect_of("panelwv-a-b"), (webview::PanelRect{-32000, -32000, 1, 1}));

  EXPECT_EQ(command("panel_webview_sync", {{"panelId", "wiki"}, {"url", "not a url"}, {"x", 0}, {"y", 0}, {"w", 1},
                                           {"h", 1}, {"visible", true}}).error(),
            "bad url: not an absolute URL");
}

// A panel made or moved hidden is parked in the background, one shown again draws, and a closed
// one is forgotten; a sync while zoomed touches nothing.
TEST_F(PanelViews, HiddenPanelsAreParkedAndClosedOnesForgotten) {
  const json hidden = {{"panelId", "wiki"}, {"url", page("/panel")}, {"x", 0}, {"y", 0}, {"w", 10}, {"h", 10},
                       {"visible", false}};
  EXPECT_EQ(command("panel_webview_sync", hidden), json({{"existed", false}, {"ok", true}}));
  EXPECT_EQ(parked_, std::vector<std::string>{"panelwv-wiki parked"});
  json shown = hidden;
  shown["visible"] = true;
  command("panel_webview_sync", shown);
  command("panel_webview_sync", hidden);
  EXPECT_EQ(parked_, (std::vector<std::string>{"panelwv-wiki parked", "panelwv-wiki shown", "panelwv-wiki parked"}));
  // A new panel made visible reports nothing: it was never parked.
  command("panel_webview_sync", {{"panelId", "a.b"}, {"url", page("/panel")}, {"x", 0}, {"y", 0}, {"w", 10}, {"h", 10},
                                 {"visible", true}});
  EXPECT_EQ(parked_.size(), 3u);
  command("panel_webview_nav", {{"panelId", "a.b"}, {"action", "enterfs"}});
  command("panel_webview_sync", {{"panelId", "a.b"}, {"url", ""}, {"x", 0}, {"y", 0}, {"w", 10}, {"h", 10},
                                 {"visible", true}});
  EXPECT_EQ(parked_.size(), 3u);
  command("panel_webview_close", {{"panelId", "wiki"}});
  EXPECT_EQ(parked_.back(), "panelwv-wiki forgotten");
}

TEST_F(PanelViews, ZoomTakesTheDialogAndTheHooksReportTakesTheEventsRoad) {
  command("panel_webview_sync", {{"panelId", "wiki"}, {"url", page("/panel")}, {"x", 10}, {"y", 20}, {"w", 300},
                                 {"h", 200}, {"visible", true}});
  ASSERT_TRUE(test::pump_until([&] { return !emitted("panel-webview-title").empty(); }));
  EXPECT_EQ(command("panel_webview_nav", {{"panelId", "wiki"}, {"action", "enterfs"}}), json({{"ok", true}}));
  EXPECT_EQ(rect_of("panelwv-wiki"), (webview::PanelRect{50, 84, 900, 486}));
  EXPECT_EQ(panel_zoomed_labels(), std::vector<std::string>{"panelwv-wiki"});
  const auto zoom = emitted("panel-webview-zoom").back().payload;
  EXPECT_EQ(zoom, json({{"h", 486.0}, {"label", "panelwv-wiki"}, {"on", true}, {"w", 900.0}, {"x", 50.0}, {"y", 84.0}}));
  // While zoomed a visible sync changes nothing.
  EXPECT_EQ(command("panel_webview_sync", {{"panelId", "wiki"}, {"url", ""}, {"x", 1}, {"y", 1}, {"w", 1}, {"h", 1},
                                           {"visible", true}}),
            json({{"existed", true}, {"ok", true}, {"zoomed", true}}));
  EXPECT_EQ(rect_of("panelwv-wiki"), (webview::PanelRect{50, 84, 900, 486}));
  // Any nav action ends the zoom without an event; the view stays until the next sync.
  const auto zoom_events = emitted("panel-webview-zoom").size();
  EXPECT_EQ(command("panel_webview_nav", {{"panelId", "wiki"}, {"action", "reload"}}), json({{"ok", true}}));
  EXPECT_TRUE(panel_zoomed_labels().empty());
  EXPECT_EQ(emitted("panel-webview-zoom").size(), zoom_events);
  EXPECT_EQ(command("panel_webview_nav", {{"panelId", "wiki"}, {"action", "go"}}).error(), "go requires url");
  EXPECT_EQ(command("panel_webview_nav", {{"panelId", "wiki"}, {"action", "sideways"}}).error(), "unknown action sideways");

  // The page asks for fullscreen: the hook reports it for this panel, never a label of the page's,
  // and the page then sees itself fullscreen (the engine grants it a moment later, not within the
  // script that asked). On the run's shared display another test's window can end the fullscreen
  // again, so the page notes that it was, and the first report is the one checked.
  EXPECT_EQ(panel_eval("panelwv-wiki", "document.addEventListener('fullscreenchange', () => {"
                                       " if (document.fullscreenElement) window.__wasFullscreen = true; });"
                                       " document.documentElement.requestFullscreen(); 'asked'"),
            "asked");
  ASSERT_TRUE(test::pump_until([&] { return !emitted("panel-webview-fullscreen").empty(); }));
  // Unless the engine ended it before the page heard of it, which the hook reports as well.
  const auto ended = [&] { return emitted("panel-webview-fullscreen").back().payload.value("on", true) == false; };
  EXPECT_TRUE(test::pump_until([&] {
    return ended() || panel_eval("panelwv-wiki", "String(window.__wasFullscreen === true)") == "true";
  }, std::chrono::seconds(20)));
  EXPECT_EQ(emitted("panel-webview-fullscreen").front().payload, json({{"label", "panelwv-wiki"}, {"on", true}}));
  // The event's listener zooms the panel; a payload that is not the boolean true restores it.
  on_panel_webview_fullscreen(app_, {{"label", "panelwv-wiki"}, {"on", true}});
  EXPECT_EQ(panel_zoomed_labels(), std::vector<std::string>{"panelwv-wiki"});
  on_panel_webview_fullscreen(app_, {{"label", "panelwv-wiki"}, {"on", "yes"}});
  EXPECT_TRUE(panel_zoomed_labels().empty());
  EXPECT_EQ(emitted("panel-webview-zoom").back().payload, json({{"label", "panelwv-wiki"}, {"on", false}}));

  // The stacking probe goes inside the panel; a second one is refused; removing it always logs.
  command("panel_webview_sync", {{"panelId", "wiki"}, {"url", ""}, {"x", 10}, {"y", 20}, {"w", 200}, {"h", 100},
                                 {"visible", true}});
  on_debug_zorder_probe(app_, {{"on", true}});
  on_debug_zorder_probe(app_, {{"on", true}});
  on_debug_zorder_probe(app_, {{"on", "yes"}});
  const std::string log = test::log_text();
  EXPECT_THAT(log, ::testing::HasSubstr("[zorder-probe] created OVER panelwv-wiki at 70,80 120x120"));
  EXPECT_THAT(log, ::testing::HasSubstr("[zorder-probe] add_child failed: "));
  EXPECT_THAT(log, ::testing::HasSubstr("[zorder-probe] closed"));

  EXPECT_EQ(command("panel_webview_close", {{"panelId", "wiki"}}), json({{"ok", true}}));
  EXPECT_EQ(panel_web_view("panelwv-wiki"), nullptr);
  EXPECT_EQ(command("panel_webview_nav", {{"panelId", "wiki"}, {"action", "back"}}).error(), "no panel webview panelwv-wiki");
  EXPECT_EQ(command("panel_webview_close", {{"panelId", "wiki"}}), json({{"ok", true}}));
  // A zoom for a label without a web view does nothing.
  panel_webview_set_fullscreen(app_, "panelwv-wiki", true);
  EXPECT_TRUE(panel_zoomed_labels().empty());
}


// A panel shows a page of any origin: the permission rule of the application's web views holds
// for it too.
TEST_F(PanelViews, APanelsPageGetsThePermissionRule) {
  ASSERT_TRUE(command("panel_webview_sync", {{"panelId", "wiki"}, {"url", page("/panel")}, {"x", 0}, {"y", 0}, {"w", 200},
                                             {"h", 100}, {"visible", true}}));
  WebKitWebView* view = panel_web_view("panelwv-wiki");
  ASSERT_TRUE(view);
  const auto eval = [&](const char* script) {
    std::optional<std::string> value;
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          *static_cast<std::optional<std::string>*>(data) = v ? std::string(jsc_value_to_string(v)) : std::string();
        },
        &value);
    EXPECT_TRUE(test::pump_until([&] { return value.has_value(); }, std::chrono::seconds(20)));
    return value.value_or("");
  };
  ASSERT_TRUE(test::pump_until([&] { return eval("document.title") == "Panel page"; }));
  eval("Notification.requestPermission().then(function (p) { window.__asked = p; }); 'asked'");
  std::string asked;
  ASSERT_TRUE(test::pump_until([&] {
    asked = eval("String(window.__asked)");
    return asked != "undefined";
  }));
  EXPECT_EQ(asked, "denied");
  EXPECT_THAT(test::log_text(), ::testing::HasSubstr("[webkit] permission request denied for http://127.0.0.1:" +
                                                     std::to_string(pages_.port())));
}

}  // namespace
}  // namespace td::windows
