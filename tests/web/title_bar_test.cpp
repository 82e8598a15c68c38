// The main window's title bar in a real web view: the approvals badge after a mirrored permission
// request, the microphone and record menus, and the Widgets menu with its tabs and its list kept
// in order by the keyboard.

#include <string>

#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

// A part of the title bar as the checks read it: its text, or "" when it is not there.
std::string text_js(const std::string& selector) {
  return "(() => { const el = document.querySelector(" + json(selector).dump() +
         "); return el ? el.innerText : ''; })()";
}

// Clicks the first element of `selector` whose text contains `label` (all of them when empty).
std::string click_js(const std::string& selector, const std::string& label = "") {
  return "(() => { const el = [...document.querySelectorAll(" + json(selector).dump() + ")].find((e) => e.innerText.includes(" +
         json(label).dump() + ")); if (!el) return false; el.click(); return true; })()";
}

class TitleBarTest : public MainPageTest {
 protected:
  std::string text(Window& window, const std::string& selector) {
    auto v = eval(window, text_js(selector));
    return v && v->is_string() ? v->get<std::string>() : "";
  }
  bool wait_text(Window& window, const std::string& selector, const std::string& part) {
    return pump_until([&] { return text(window, selector).find(part) != std::string::npos; });
  }
  bool click(Window& window, const std::string& selector, const std::string& label = "") {
    bool clicked = false;
    pump_until([&] { return clicked = eval(window, click_js(selector, label)) == json(true); });
    return clicked;
  }
  std::string attr(Window& window, const std::string& selector, const std::string& name) {
    auto v = eval(window, "(() => { const el = document.querySelector(" + json(selector).dump() +
                              "); return el ? (el.getAttribute(" + json(name).dump() + ") ?? '') : ''; })()");
    return v && v->is_string() ? v->get<std::string>() : "";
  }
  // The focused element's text and classes.
  std::string focused(Window& window) {
    auto v = eval(window, "(() => { const a = document.activeElement; return a ? a.className + '|' + (a.getAttribute('aria-label') || a.innerText) : ''; })()");
    return v && v->is_string() ? v->get<std::string>() : "";
  }
  void key(Window& window, const std::string& k) {
    ASSERT_TRUE(eval(window, "(document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', {key: " +
                                 json(k).dump() + ", bubbles: true, cancelable: true})); 1"));
  }
  bool toast(Window& window, const std::string& part) { return wait_text(window, ".td-toast-container", part); }
};

TEST_F(TitleBarTest, OneMirroredPermissionRequestShowsOneToApproveAndTheBadgeFocusesThePrompt) {
  scripted["permission_taskbar"] = [](const json&) -> Scripted { return true; };
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(pump_until([&] { return eval(*window, "document.querySelector('[data-part=approval-prompts]') !== null") == json(true); }));
  EXPECT_EQ(text(*window, ".td-approvals-badge"), "");

  Shell::instance().emit("permission-request", {{"id", "p1"}, {"cwd", "~/project"}, {"command", "make test"}});
  ASSERT_TRUE(wait_text(*window, ".td-approvals-badge", "1 to approve"));
  EXPECT_EQ(attr(*window, ".td-approvals-badge", "title"), "1 approval is waiting: bring the prompt to the front");

  // An open modal dialog steps aside, and the newest card's first grant takes the focus.
  ASSERT_TRUE(eval(*window, "(() => { const d = document.createElement('dialog'); d.id = 'probe-modal'; document.body.appendChild(d); d.showModal(); return d.open; })()") == json(true));
  ASSERT_TRUE(click(*window, ".td-approvals-badge"));
  ASSERT_TRUE(pump_until([&] { return eval(*window, "document.getElementById('probe-modal').open") == json(false); }));
  ASSERT_TRUE(pump_until([&] { return eval(*window, "!!document.activeElement.closest('[data-card=p1]')") == json(true); })) << focused(*window);

  Shell::instance().emit("permission-request", {{"id", "p2"}, {"cwd", "~/project"}, {"command", "make lint"}});
  ASSERT_TRUE(wait_text(*window, ".td-approvals-badge", "2 to approve"));
  EXPECT_EQ(attr(*window, ".td-approvals-badge", "title"), "2 approvals are waiting: bring the prompt to the front");

  // Answered elsewhere, both leave and the badge with them.
  Shell::instance().emit("permission-dismiss", {{"id", "p1"}, {"decision", "allow"}});
  Shell::instance().emit("permission-dismiss", {{"id", "p2"}, {"decision", "deny"}});
  ASSERT_TRUE(pump_until([&] { return eval(*window, "document.querySelector('.td-approvals-badge') === null") == json(true); }));
}

TEST_F(TitleBarTest, TheMicrophoneMenuListsTheInputsAndSaysWhenTheMicrophoneIsRefused) {
  auto window = main_page();
  ASSERT_TRUE(window);
  // The engine's device list, as a machine with a headset and an unnamed input would give it; the
  // microphone itself is refused, as this shell grants none.
  ASSERT_TRUE(eval(*window, R"JS(Object.defineProperty(navigator, 'mediaDevices', {configurable: true, value: {
    enumerateDevices: () => new Promise((r) => setTimeout(() => r([
      {kind: 'audioinput', deviceId: 'default', label: ''}, {kind: 'audioinput', deviceId: 'h1', label: 'Headset'},
      {kind: 'audioinput', deviceId: 'x2', label: ''}, {kind: 'videoinput', deviceId: 'c', label: 'Camera'}]), 300)),
    getUserMedia: () => Promise.reject(new DOMException('denied', 'NotAllowedError'))}}); 1)JS"));
  ASSERT_TRUE(pump_until([&] { return !attr(*window, "button[aria-label='Enable microphone']", "title").empty(); }));
  EXPECT_EQ(attr(*window, "button[aria-label='Enable microphone']", "title"), "Enable microphone");
  ASSERT_TRUE(click(*window, "button[aria-label='Enable microphone']"));
  ASSERT_TRUE(wait_text(*window, ".td-mic-menu", "Detecting microphones..."));
  ASSERT_TRUE(wait_text(*window, ".td-mic-menu", "Headset"));
  const std::string menu = text(*window, ".td-mic-menu");
  EXPECT_NE(menu.find("Default microphone"), std::string::npos);
  EXPECT_NE(menu.find("Microphone 2"), std::string::npos);
  EXPECT_EQ(menu.find("Camera"), std::string::npos);
  EXPECT_EQ(menu.find("Detecting microphones..."), std::string::npos);

  // Escape closes it and gives the focus back to its button.
  ASSERT_TRUE(eval(*window, "document.querySelector('.td-mic-menu [role=menuitem]').focus(); 1"));
  key(*window, "Escape");
  ASSERT_TRUE(pump_until([&] { return text(*window, ".td-mic-menu").empty(); }));
  EXPECT_NE(focused(*window).find("Enable microphone"), std::string::npos) << focused(*window);

  ASSERT_TRUE(click(*window, "button[aria-label='Enable microphone']"));
  ASSERT_TRUE(click(*window, ".td-mic-menu [role=menuitem]", "Headset"));
  ASSERT_TRUE(toast(*window, "Microphone access was denied or is not supported"));
  EXPECT_EQ(text(*window, ".td-mic-menu"), "");
}

TEST_F(TitleBarTest, TheRecordMenuLeadsToItsSourcesAndComesBackWhenOneRuns) {
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(click(*window, "button[aria-label=Record]"));
  ASSERT_TRUE(wait_text(*window, ".td-record-menu", "Enable screen sharing or microphone to start recording"));
  std::string menu = text(*window, ".td-record-menu");
  EXPECT_NE(menu.find("Not sharing. Click to set up."), std::string::npos) << menu;
  EXPECT_NE(menu.find("Not enabled. Click to set up."), std::string::npos) << menu;

  // Nothing to record yet.
  ASSERT_TRUE(click(*window, ".td-record-menu [role=menuitem]", "Enable screen sharing or microphone to start recording"));
  ASSERT_TRUE(toast(*window, "Enable screen sharing or microphone first"));

  // The Screen source opens the capture menu; once sharing runs the record menu is back.
  ASSERT_TRUE(click(*window, ".td-record-menu [data-source=screen]"));
  ASSERT_TRUE(wait_text(*window, ".td-capture-menu", "Share this tab"));
  EXPECT_EQ(text(*window, ".td-record-menu"), "");
  ASSERT_TRUE(click(*window, ".td-capture-menu [role=menuitem]", "Share this tab"));
  ASSERT_TRUE(wait_text(*window, ".td-record-menu", "Start recording"));
  menu = text(*window, ".td-record-menu");
  EXPECT_NE(menu.find("Active"), std::string::npos) << menu;
  EXPECT_NE(menu.find("Sharing "), std::string::npos) << menu;
  EXPECT_EQ(text(*window, ".td-capture-menu"), "");
}

}  // namespace
}  // namespace td::shell
