// The commands that act on the main window's page, run against a real "td" web view on a fixture
// page: the pointer's events in their order on the element under the point, the AI cursor's
// caption as given (apostrophes, backslashes, line breaks) and its hiding itself after the last
// move, key chords at the focused element, code handed to a frame as a message, and the answers
// without a main window.

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/app_shell.h"
#include "shell/shell.h"
#include "support/requirement.h"
#include "webview/webview_test_support.h"
#include "windows/desk/desk.h"
#include "webview/window/scripts.h"
#include "shell/script_call.h"
#include "windows/desk/page_commands.h"
#include "core/windows/windows.h"

namespace td::windows {
namespace {

using nlohmann::json;

// Each test gets a fresh "td" window on the fixture page. Commands go in through run() and their
// effect is read back from the page. A command's answer does not show that the page has already
// run its script, so the tests poll the page before they judge the effect.
class MainPageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::start_shell()) TD_REQUIREMENT_MISSING() << "needs a display (the tests run under xvfb-run)";
    page_commands().install({.answer = answer_page_command, .run = run_page_command});
    shell::WindowOptions options;
    // The commands find their window by this label; WithoutTheMainWindowNothingRuns shows their
    // errors once it is gone.
    options.label = "td";
    options.url = "http://127.0.0.1:" + std::to_string(pages_.port()) + "/page";
    options.inner_size = {800, 600};
    auto window = shell::Shell::instance().create_window(options);
    ASSERT_TRUE(window) << window.error();
    window_ = *window;
    // The page and its frame load separately, so both recorders must exist before a test starts.
    // An evaluation that fails gives null, which is not "true", and the poll goes on.
    ASSERT_TRUE(test::pump_until([&] { return read("String(!!(window.__events && frames[0] && frames[0].__got))") == "true"; }));
  }
  void TearDown() override {
    // window_ is null when creation failed, and already destroyed after the test that closes it
    // itself.
    if (window_ && window_->alive()) window_->destroy();
  }

  // The page's value of the expression; null when the page could not run it.
  json read(const std::string& expression) {
    // The optional separates "no answer yet" from an answer that is null. The callback fills it
    // while the main loop is pumped, so the wait below must pump and not just sleep.
    std::optional<json> value;
    window_->eval(expression, [&](const shell::EvalResult& result) { value = result ? *result : json(); });
    EXPECT_TRUE(test::pump_until([&] { return value.has_value(); }, std::chrono::seconds(20)));
    return value.value_or(json());
  }
  // Carries arrays and objects across as one string. An expression that is undefined has no JSON
  // text and gives null; text that does not parse gives a discarded value instead of throwing.
  json read_json(const std::string& expression) {
    const json text = read("JSON.stringify(" + expression + ")");
    return text.is_string() ? json::parse(text.get<std::string>(), nullptr, false) : json();
  }
  // The page's recorded events once there are `count` of them.
  json events(std::size_t count) {
    // Waits for at least `count` events and returns all there are, so a caller that wants no
    // extras must compare the size or the whole array.
    json seen;
    EXPECT_TRUE(test::pump_until([&] {
      seen = read_json("window.__events");
      return seen.is_array() && seen.size() >= count;
    })) << seen.dump();
    return seen;
  }
  std::expected<json, std::string> run(const std::string& name, const json& args) {
    return test::run_async(run_command(name, args, app_));
  }

  // One server for all tests of the class. The target covers x 0 to 200 and y 0 to 100, so the
  // points (50,40) and (120,87.5) hit it. Its listeners mark events with isTrusted false as
  // synthetic, and the keydown listener sits on the document, so it hears keys sent to the field
  // or to the body.
  static inline test::PageServer pages_{{
      {"/page",
       "<html><body style=\"margin:0\"><div id=\"target\" style=\"position:absolute;left:0;top:0;width:200px;height:100px\">"
       "</div><input id=\"field\" style=\"position:absolute;left:0;top:200px\">"
       "<iframe title=\"code\" src=\"/frame\" style=\"position:absolute;left:300px;top:200px\"></iframe><script>"
       "window.__events = [];"
       "['mousedown', 'mouseup', 'click', 'mouseover', 'mouseenter', 'mousemove'].forEach(function (type) {"
       "  document.getElementById('target').addEventListener(type, function (e) {"
       "    __events.push(type + '@' + e.clientX + ',' + e.clientY + (e.isTrusted ? '' : ' synthetic')); }); });"
       "document.addEventListener('keydown', function (e) {"
       "  __events.push({target: e.target.id, key: e.key, code: e.code, ctrl: e.ctrlKey, alt: e.altKey, shift: e.shiftKey}); });"
       "</script></body></html>"},
      {"/frame", "<html><body><script>window.__got = [];"
                 "addEventListener('message', function (e) { __got.push(e.data); });</script></body></html>"},
  }};
  shell::AppHandle app_ = shell::make_app_shell();
  std::shared_ptr<shell::Window> window_;
};

TEST_F(MainPageCommands, PointerEventsGoInOrderToTheElementUnderThePoint) {
  const struct {
    const char* command;
    // Kept as json because the answer must repeat the numbers as given: y 87.5 comes back as 87.5,
    // while the page's events report 87.
    json x, y;
    std::vector<std::string> want;
  } cases[] = {
      {"webview_click", 50, 40, {"mousedown@50,40 synthetic", "mouseup@50,40 synthetic", "click@50,40 synthetic"}},
      {"webview_hover", 120, 87.5, {"mouseover@120,87 synthetic", "mouseenter@120,87 synthetic", "mousemove@120,87 synthetic"}},
  };
  for (const auto& c : cases) {
    // The recorder keeps everything since the page loaded, so it is emptied before each command.
    // The string at the end gives the script a simple value to return, and waiting for it puts the
    // clearing before the command.
    read("window.__events = []; 'cleared'");
    const auto answer = run(c.command, {{"x", c.x}, {"y", c.y}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json({{"ok", true}, {"x", c.x}, {"y", c.y}}));
    // The whole array is compared, so a wrong order, a missing event or an extra one already
    // recorded fails.
    EXPECT_EQ(events(3), json(c.want)) << c.command;
  }
  // A point without an element: the same answer, and nothing is dispatched; the cursor still moves.
  read("window.__events = []; 'cleared'");
  EXPECT_EQ(run("webview_click", {{"x", -50}, {"y", -50}}), json({{"ok", true}, {"x", -50}, {"y", -50}}));
  // The cursor's new place shows that the click's script has run. Without this wait the empty list
  // below could just mean that it had not run yet.
  EXPECT_TRUE(test::pump_until([&] { return read("document.getElementById('td-ai-cursor').style.left") == "-50px"; }));
  EXPECT_EQ(read_json("window.__events"), json::array());
}

TEST_F(MainPageCommands, TheCursorsCaptionShowsTheTextAsGiven) {
  // Each caption would break a script built by plain quoting: an apostrophe ends a string, a
  // backslash before one changes its meaning, a line break is not allowed inside quotes, and the
  // last holds a template placeholder and a closing script tag.
  for (const std::string caption : {"it's here", "a \\' b", "two\nlines", "`${x}` </script>"}) {
    ASSERT_TRUE(run("webview_hover", {{"x", 10}, {"y", 10}, {"label", caption}}));
    json shown;
    EXPECT_TRUE(test::pump_until([&] {
      // textContent gives the caption as characters, so markup in it must appear literally. Until
      // the label exists the script fails and gives null, which no caption equals.
      shown = read("document.getElementById('td-ai-cursor-label').textContent");
      return shown == caption;
    })) << shown.dump() << " for " << caption;
    EXPECT_EQ(read("document.getElementById('td-ai-cursor-label').style.display"), "block");
  }
  // No caption hides it; the cursor itself stays.
  ASSERT_TRUE(run("webview_click", {{"x", 10}, {"y", 10}}));
  EXPECT_TRUE(test::pump_until([&] { return read("document.getElementById('td-ai-cursor-label').style.display") == "none"; }));
  EXPECT_EQ(read("document.getElementById('td-ai-cursor').style.display"), "block");
  // Five commands have run by now, four hovers and a click, and they must all have used the same
  // overlay element.
  EXPECT_EQ(read("document.querySelectorAll('#td-ai-cursor').length"), 1);
  // The commands' own overlay: the pulsing ring and the small caption.
  EXPECT_EQ(read("document.getElementById('td-ai-cursor-label').style.padding"), "2px 8px");
  EXPECT_EQ(read("document.getElementById('td-ai-cursor').children[1].style.animationName"), "tdCursorPulse");
}

TEST_F(MainPageCommands, AnOverlayTheCursorRoutesInstalledIsMovedAndStaysInView) {
  // Installs the other overlay first, under the same element id. Its long hide_ms keeps its own
  // timer from hiding it during the test, and the text at the end gives read() a plain value.
  read(shell::script_call(webview::ai_cursor_script(),
                          {{"op", "move"}, {"x", 5}, {"y", 5}, {"label", "route"}, {"hide_ms", 15000}}) + "; 'installed'");
  ASSERT_TRUE(run("webview_click", {{"x", 40}, {"y", 40}}));
  EXPECT_TRUE(test::pump_until([&] { return read("document.getElementById('td-ai-cursor').style.left") == "40px"; }));
  EXPECT_EQ(read("document.getElementById('td-ai-cursor').style.display"), "block");
  // Still one element: the click moved the installed overlay and did not add its own beside it.
  EXPECT_EQ(read("document.querySelectorAll('#td-ai-cursor').length"), 1);
}

TEST_F(MainPageCommands, TheCursorHidesItselfAfterTheLastMove) {
  ASSERT_TRUE(run("webview_hover", {{"x", 30}, {"y", 30}, {"label", "here"}}));
  EXPECT_TRUE(test::pump_until([&] { return read("document.getElementById('td-ai-cursor').style.left") == "30px"; }));
  // Seen visible before the wait for "none", so the hiding below is a real change and not the
  // state before the first move.
  EXPECT_EQ(read("document.getElementById('td-ai-cursor').style.display"), "block");
  EXPECT_TRUE(test::pump_until([&] { return read("document.getElementById('td-ai-cursor').style.display") == "none"; }));
}

TEST_F(MainPageCommands, KeyChordsReachTheFocusedElement) {
  // The chord goes to the active element, so the focus must be set first. The recorded target id
  // then tells the field from the body.
  read("document.getElementById('field').focus(); 'focused'");
  const struct {
    const char* keys;
    // The cases fix the parsing. Modifier names count in lower case only, so "Ctrl+a" sends a
    // plain "a". The key is what follows the last plus, so "a+" has an empty key. The code is
    // "Key" and the key in upper case: "a" gives KeyA.
    json want;
  } cases[] = {
      {"ctrl+shift+a", {{"target", "field"}, {"key", "a"}, {"code", "KeyA"}, {"ctrl", true}, {"alt", false}, {"shift", true}}},
      {"Ctrl+a", {{"target", "field"}, {"key", "a"}, {"code", "KeyA"}, {"ctrl", false}, {"alt", false}, {"shift", false}}},
      {"'", {{"target", "field"}, {"key", "'"}, {"code", "Key'"}, {"ctrl", false}, {"alt", false}, {"shift", false}}},
      {"a+", {{"target", "field"}, {"key", ""}, {"code", "Key"}, {"ctrl", false}, {"alt", false}, {"shift", false}}},
      {"alt+\\", {{"target", "field"}, {"key", "\\"}, {"code", "Key\\"}, {"ctrl", false}, {"alt", true}, {"shift", false}}},
  };
  // Events pile up over the cases: the first chord waits for 1 event and the fifth for 5. The size
  // check then shows that each chord sent exactly one keydown.
  std::size_t count = 0;
  for (const auto& c : cases) {
    const auto answer = run("webview_send_keys", {{"keys", c.keys}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json({{"ok", true}, {"keys", c.keys}}));
    const json seen = events(++count);
    ASSERT_EQ(seen.size(), count) << seen.dump();
    EXPECT_EQ(seen.back(), c.want) << c.keys;
  }
  // Nothing focused: the body hears it.
  read("document.activeElement.blur(); 'blurred'");
  ASSERT_TRUE(run("webview_send_keys", {{"keys", "x"}}));
  // The sixth keydown. The body has no id, so its target is the empty string; "?" would mean that
  // the event had no target field.
  EXPECT_EQ(events(count + 1).back().value("target", "?"), "");
}

TEST_F(MainPageCommands, CodeReachesTheChosenFrameUnchangedAndTheFinderEchoesItsQuery) {
  // Mixes both kinds of quotes, a backtick, a placeholder, an escaped line break, a real one and a
  // closing script tag, so that any change on the way shows in the comparison below.
  const std::string code = "console.log(`a ${b}` + '\\'' + \"\\n\")\n// </script>";
  // "executed" means that the script was handed over. The same answer comes back for a selector
  // that matches no frame.
  EXPECT_EQ(run("webview_eval_iframe", {{"iframeSelector", "iframe[title='code']"}, {"js", code}}), json("executed"));
  json got;
  EXPECT_TRUE(test::pump_until([&] {
    got = read_json("frames[0].__got");
    return got.is_array() && !got.empty();
  })) << got.dump();
  EXPECT_EQ(got, json::array({{{"type", "tessaren-eval"}, {"code", code}}}));
  EXPECT_EQ(run("webview_eval_iframe", {{"iframeSelector", "iframe[title='none']"}, {"js", "1"}}), json("executed"));

  EXPECT_EQ(run("webview_eval", {{"js", "window.__ran = 'yes'"}}), json("executed"));
  // String() turns a value not yet set into "undefined", so the poll always gets text to compare.
  EXPECT_TRUE(test::pump_until([&] { return read("String(window.__ran)") == "yes"; }));
  // Without arguments the finder still answers ok and fills the three query fields with empty
  // strings. The answer repeats the query and tells nothing about a match.
  EXPECT_EQ(run("webview_find_element", json::object()),
            json({{"ok", true}, {"query", {{"iframe", ""}, {"selector", ""}, {"text", ""}}}}));
  // The message to the missing frame went nowhere.
  EXPECT_EQ(read_json("frames[0].__got").size(), 1u);
}

TEST_F(MainPageCommands, WithoutTheMainWindowNothingRuns) {
  window_->destroy();
  // The commands look the window up by label, so the shell must have dropped it before they run;
  // until then one could still find it.
  ASSERT_TRUE(test::pump_until([] { return !shell::Shell::instance().window("td"); }));
  const struct {
    const char* command;
    json args;
    // The pointer, finder and key commands share one wording, and the two eval commands have
    // another. The arguments are complete in each case, so the missing window is what the error is
    // about.
    const char* error;
  } cases[] = {
      {"webview_click", {{"x", 1}, {"y", 1}}, "TD window not found"},
      {"webview_hover", {{"x", 1}, {"y", 1}}, "TD window not found"},
      {"webview_find_element", json::object(), "TD window not found"},
      {"webview_send_keys", {{"keys", "a"}}, "TD window not found"},
      {"webview_eval", {{"js", "1"}}, "No main window"},
      {"webview_eval_iframe", {{"iframeSelector", "iframe"}, {"js", "1"}}, "No main window"},
  };
  for (const auto& c : cases) {
    const auto answer = run(c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error(), c.error) << c.command;
  }
}

}  // namespace
}  // namespace td::windows
