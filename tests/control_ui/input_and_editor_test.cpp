// The AI cursor, DOM clicks, the inspector and the editor reload over loopback, with a recording
// application shell in place of the main window: what each route hands the page, and its answer.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/editor_coordination.h"
#include "control/dispatch_harness.h"
#include "control_ui/ui_routes.h"
#include "core/diagnostics/diagnostics.h"
#include "core/health/input_events.h"
#include "core/workspace/exec/extension_http.h"
#include "shell/recording_app_shell.h"
#include "support/fresh_reload_limit.h"
#include "webview/eval/frame_eval.h"

namespace {

using nlohmann::json;
using td::test::DispatchHarness;
using ::testing::HasSubstr;

// The editor's frames as the routes are handed them: one editor frame, which answers what the test
// set and keeps the scripts sent to it.
struct EditorFrames {
  static inline std::mutex mutex;
  static inline std::string answer;
  static inline std::vector<std::string> scripts;

  static boost::asio::awaitable<std::vector<td::webview::FrameEval>> evaluate(std::string script,
                                                                            std::vector<std::int64_t>, std::uint64_t) {
    std::lock_guard lock(mutex);
    scripts.push_back(script);
    co_return std::vector<td::webview::FrameEval>{
        {.origin = "vscode-webview://editor", .url = "vscode-webview://editor/index.html", .value = answer, .ctx = 12,
         .ok = true}};
  }
  static std::vector<std::string> sent() {
    std::lock_guard lock(mutex);
    return scripts;
  }
};

class Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    td::test::test_dir();
    td::control::ui::install_input_routes();
    // No editor extension: the program's own peers; the editor's frames are the stand-in's. Kept for
    // the routes' life.
    static const td::workspace::ExtensionPeers peers;
    static const td::control::ui::EditorCommandRoutes editor{.peers = peers, .frames = {.evaluate = &EditorFrames::evaluate}};
    td::control::ui::install_editor_command_routes(editor);
    app_ = std::make_shared<td::shell::RecordingAppShell>();
    app_->add_window("td");
    harness_ = new DispatchHarness(app_);
  }
  static void TearDownTestSuite() {
    delete harness_;
    app_.reset();
  }
  void SetUp() override {
    seen_ = app_->calls_of("eval").size();
    auto screens = *td::diagnostics::screenshots().get();
    screens.selector_center =
        [](std::string selector) -> boost::asio::awaitable<std::expected<std::pair<double, double>, std::string>> {
      if (selector == "#button") co_return std::pair<double, double>{120.5, 40};
      co_return std::unexpected(std::string("selector matched no element in the main shell document"));
    };
    td::diagnostics::screenshots().install(std::move(screens));
  }
  void TearDown() override { td::diagnostics::screenshots().reset(); }

  static json post(std::string_view path, const json& body) { return harness_->post(path, body.dump()).json(); }
  // The scripts handed to the main web view since the test began.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    const auto calls = app_->calls_of("eval");
    for (std::size_t i = seen_; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].label, "td");
      out.push_back(calls[i].script);
    }
    return out;
  }

  static std::shared_ptr<td::shell::RecordingAppShell> app_;
  static DispatchHarness* harness_;
  std::size_t seen_ = 0;
};
std::shared_ptr<td::shell::RecordingAppShell> Input::app_;
DispatchHarness* Input::harness_ = nullptr;

TEST_F(Input, CursorClickAtAPointOrASelector) {
  struct Case {
    json body;
    double x, y;
    int delay;
    std::string keys;  // the modifier object the click carries
    int button;
  };
  const std::vector<Case> cases = {
      {{{"x", 0}, {"y", 0}}, 0, 0, 500, R"({"altKey":false,"ctrlKey":false,"metaKey":false,"shiftKey":false})", 0},
      {{{"x", 10.5}, {"y", 20}, {"modifiers", "Ctrl + shift"}}, 10.5, 20, 800,
       R"({"altKey":false,"ctrlKey":true,"metaKey":false,"shiftKey":true})", 0},
      {{{"x", 1}, {"y", 2}, {"modifiers", 15}, {"hoverMs", 0}}, 1, 2, 500,
       R"({"altKey":true,"ctrlKey":true,"metaKey":true,"shiftKey":true})", 0},
      {{{"selector", "#button"}, {"button", "context"}, {"modifiers", {"alt", "cmd"}}, {"hoverMs", 100}}, 120.5, 40,
       600, R"({"altKey":true,"ctrlKey":false,"metaKey":true,"shiftKey":false})", 2},
      {{{"x", 3}, {"y", 4}, {"button", "bogus"}}, 3, 4, 500,
       R"({"altKey":false,"ctrlKey":false,"metaKey":false,"shiftKey":false})", 0},
  };
  for (const auto& c : cases) {
    seen_ = app_->calls_of("eval").size();
    const json answer = post("/ai-cursor/click", c.body);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["x"], c.x);
    EXPECT_EQ(answer["y"], c.y);
    EXPECT_EQ(answer["delay_ms"], c.delay) << c.body.dump();
    EXPECT_EQ(answer["method"], "dom-events");
    const auto sent = scripts();
    ASSERT_EQ(sent.size(), 2u) << c.body.dump();
    EXPECT_THAT(sent[0], HasSubstr("__tdMoveCursor"));
    EXPECT_THAT(sent[1], HasSubstr(R"("modifiers":)" + c.keys)) << sent[1].substr(sent[1].size() - 200);
    EXPECT_THAT(sent[1], HasSubstr(R"("button":)" + std::to_string(c.button)));
    EXPECT_THAT(sent[1], HasSubstr(R"("delay":)" + std::to_string(c.delay)));
  }
}

TEST_F(Input, CursorRefusals) {
  EXPECT_EQ(post("/ai-cursor/click", {{"x", 5}})["error"],
            "pass either {selector} or {x,y}, refusing a blind (0,0) click");
  EXPECT_EQ(post("/ai-cursor/move", json::object())["error"],
            "pass either {selector} or {x,y}, refusing a blind (0,0) move");
  const json missing = post("/ai-cursor/move", {{"selector", "#nothing"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["selector"], "#nothing");
  const json child = post("/ai-cursor/click", {{"selector", "#x"}, {"window", "settings-window"}});
  EXPECT_EQ(child["error"],
            "window 'settings-window': clicks in child windows are not available on Linux (no DevTools protocol there)");
  EXPECT_TRUE(scripts().empty());
}

TEST_F(Input, MoveHideClickAndNativeClicks) {
  const json moved = post("/ai-cursor/move", {{"x", 7}, {"y", 8}, {"label", "it's \"here\" </script>"}});
  EXPECT_EQ(moved["ok"], true);
  EXPECT_EQ(moved["label"], "it's \"here\" </script>");
  // The hint names the time the overlay really stays (the move hands it hide_ms).
  EXPECT_EQ(moved["_hints"]["next"], "Cursor shown for 15s. Use /ai-cursor/click to click, /ai-cursor/hide to dismiss early.");
  EXPECT_EQ(post("/ai-cursor/hide", json::object())["ok"], true);
  EXPECT_EQ(post("/click", {{"selector", "a[href='x']\"); alert(1); (\""}})["ok"], true);
  const auto sent = scripts();
  ASSERT_EQ(sent.size(), 3u);
  // Values go in as one JSON argument, never as script text.
  EXPECT_THAT(sent[0], HasSubstr(R"("label":"it's \"here\" \u003c/script>")"));
  EXPECT_THAT(sent[0], HasSubstr(R"("hide_ms":15000)"));
  EXPECT_THAT(sent[1], HasSubstr(R"({"op":"hide"})"));
  EXPECT_THAT(sent[2], HasSubstr(R"("selector":"a[href='x']\"); alert(1); (\"")"));

  EXPECT_EQ(post("/click", {{"selector", ""}})["error"], "missing 'selector' field");
  EXPECT_EQ(post("/mouse-click", {{"x", 0.5}})["error"], "missing x or y (relative to window, 0.0-1.0)");
  const json native = post("/mouse-click", {{"x", 0.5}, {"y", 0.5}});
  EXPECT_EQ(native["ok"], false);
  EXPECT_EQ(native["error"], "native mouse clicks are not available on Linux");
}

TEST_F(Input, EditorReloadAtMostOnceIn45Seconds) {
  td::test::fresh_reload_limit();
  const std::size_t emitted = app_->calls_of("emit").size();
  EXPECT_EQ(post("/reload-vscode", {{"dry_run", true}, {"force", true}})["dry_run"], true);
  EXPECT_EQ(post("/reload-vscode", {{"dry_run", "true"}})["message"], "iframe reload triggered");
  EXPECT_EQ(post("/reload-vscode", json::object())["skipped"], true);
  EXPECT_EQ(post("/reload-vscode", {{"force", true}})["message"], "iframe reload triggered");
  const auto emits = app_->calls_of("emit");
  ASSERT_EQ(emits.size(), emitted + 2);
  EXPECT_EQ(emits.back().event, "reload-vscode-iframe");
  const auto sent = scripts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], HasSubstr("document.querySelectorAll('iframe.vis-studio-iframe').forEach(f => { f.src = f.src })"));
  EXPECT_EQ(post("/vscode/command", {{"command", ""}})["ok"], false);
}

TEST_F(Input, ActivityItemsAreHiddenInTheEditorFrameThatHasTheBar) {
  {
    std::lock_guard lock(EditorFrames::mutex);
    EditorFrames::answer = "HIDDEN";
    EditorFrames::scripts.clear();
  }
  const json hidden = post("/vscode/hide-activity-items", json::object());
  EXPECT_EQ(hidden["ok"], true);
  EXPECT_EQ(hidden["hidden"], true);
  EXPECT_EQ(hidden["contextIndex"], 12);
  const auto sent = EditorFrames::sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], HasSubstr("document.querySelector('.activitybar')"));
  // None of the main window's page scripts: the editor's frames are reached over the frame bus.
  EXPECT_TRUE(scripts().empty());

  // A frame without the bar answers, and no other does: nothing was hidden.
  {
    std::lock_guard lock(EditorFrames::mutex);
    EditorFrames::answer = "NO_BAR";
  }
  const json missing = post("/vscode/hide-activity-items", json::object());
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["hidden"], false);
  EXPECT_TRUE(missing["contextIndex"].is_null());
  EXPECT_EQ(EditorFrames::sent().size(), 2u);
}

TEST(InputEvents, ButtonsAndModifiers) {
  using td::health::cdp_button;
  using td::health::cdp_modifiers;
  const std::pair<json, const char*> buttons[] = {
      {" Right ", "right"}, {"WHEEL", "middle"}, {"secondary", "right"}, {"primary", "left"}, {2, "left"},
  };
  for (const auto& [value, name] : buttons) EXPECT_EQ(cdp_button(&value), name) << value;
  EXPECT_EQ(cdp_button(nullptr), "left");
  const std::pair<json, std::uint32_t> modifiers[] = {
      {"Cmd+Option", 5}, {json{"shift", 3, "alt"}, 9}, {31, 15}, {-1, 0}, {2.5, 0}, {"ctrl++", 2},
      {"ctrl shift", 10}, {"ctrl,Shift", 10}, {true, 0}, {json::object(), 0}, {"super win", 4},
  };
  for (const auto& [value, bits] : modifiers) EXPECT_EQ(cdp_modifiers(&value), bits) << value;
  EXPECT_EQ(cdp_modifiers(nullptr), 0u);
}

}  // namespace
