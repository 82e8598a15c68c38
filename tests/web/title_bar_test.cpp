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

// Clicks the first element of `selector` whose text contains `label` (all of them when empty).
std::string click_js(const std::string& selector, const std::string& label = "") {
  return "(() => { const el = [...document.querySelectorAll(" + json(selector).dump() + ")].find((e) => e.innerText.includes(" +
         json(label).dump() + ")); if (!el) return false; el.click(); return true; })()";
}

class TitleBarTest : public MainPageTest {
 protected:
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
  // The engine's device list, as a machine with a headset and an unnamed input would give it, once
  // the test lets it come (a busy machine could otherwise pass the menu's waiting state unseen);
  // the microphone itself is refused, as this shell grants none.
  ASSERT_TRUE(eval(*window, R"JS((() => {
    const list = [
      {kind: 'audioinput', deviceId: 'default', label: ''}, {kind: 'audioinput', deviceId: 'h1', label: 'Headset'},
      {kind: 'audioinput', deviceId: 'x2', label: ''}, {kind: 'videoinput', deviceId: 'c', label: 'Camera'}];
    let released = false;
    const waiting = [];
    window.tdReleaseDevices = () => { released = true; waiting.splice(0).forEach((resolve) => resolve(list)); };
    Object.defineProperty(navigator, 'mediaDevices', {configurable: true, value: {
      enumerateDevices: () => new Promise((resolve) => (released ? resolve(list) : waiting.push(resolve))),
      getUserMedia: () => Promise.reject(new DOMException('denied', 'NotAllowedError'))}});
    return 1;
  })())JS"));
  ASSERT_TRUE(pump_until([&] { return !attr(*window, "button[aria-label='Enable microphone']", "title").empty(); }));
  EXPECT_EQ(attr(*window, "button[aria-label='Enable microphone']", "title"), "Enable microphone");
  ASSERT_TRUE(click(*window, "button[aria-label='Enable microphone']"));
  ASSERT_TRUE(wait_text(*window, ".td-mic-menu", "Detecting microphones..."));
  ASSERT_TRUE(eval(*window, "window.tdReleaseDevices(); 1"));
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

// Two widgets on the wiki's curated list and one in the checkout, served by the loopback server.
class TitleBarWidgetsTest : public TitleBarTest {
 protected:
  void SetUp() override {
    TitleBarTest::SetUp();
    scripted["get_wiki_base"] = [this](const json&) -> Scripted { return "http://127.0.0.1:" + std::to_string(server.port()); };
    server.set_answer("GET /widget-launch.html", "<!doctype html><title>widget</title><p>starting</p>");
    server.set_answer("GET /api/v1/pages/velk/tessaren-bootstrap/files/widgets/widgets.json",
                      json{{"widgets", json::array({{{"id", "clock"}, {"wiki_repo", "velk/clock"}, {"order", 1}},
                                                    {{"id", "usage"}, {"wiki_repo", "velk/usage"}, {"order", 2}}})}}
                          .dump());
    server.set_answer("GET /api/v1/pages/velk/clock/files/tessaren-widget.json", manifest("clock", "Clock", 8123).dump());
    server.set_answer("GET /api/v1/pages/velk/usage/files/tessaren-widget.json",
                      manifest("usage", "Claude usage", 8124, "vendor:claude").dump());
    const json scan = {{"rows", json::array({{{"repo", "local/mine"}, {"dir", "/home/u/mine"}, {"manifest", manifest("mine", "My widget", 8125)}}})},
                       {"files", 1}};
    server.set_answer("POST /workspace/exec", json{{"ok", true}, {"exitCode", 0}, {"stdout", scan.dump()}}.dump());
  }

  static json manifest(const std::string& id, const std::string& name, int port, const std::string& icon = "") {
    json m = {{"id", id}, {"name", name}, {"brief", name + " in the bar"}, {"width", 100}, {"launch", {{"command", "./" + id}, {"port", port}}}};
    if (!icon.empty()) m["icon"] = icon;
    return m;
  }

  // The names of the rows under "In your Title Bar", and of the slots in the bar, in order.
  json rows(Window& window) {
    auto v = eval(window, "JSON.stringify([...document.querySelectorAll('.tw-open [data-row-key]')].map((r) => r.dataset.rowKey))");
    return v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json::array();
  }
  json slots(Window& window) {
    auto v = eval(window, "JSON.stringify([...document.querySelectorAll('.tw-slot')].map((r) => r.dataset.widgetKey))");
    return v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json::array();
  }
  void row_key(Window& window, const std::string& row, const std::string& k) {
    ASSERT_TRUE(eval(window, "(() => { const r = document.querySelector('[data-row-key=\"" + row + "\"]'); r.focus(); r.dispatchEvent(new KeyboardEvent('keydown', {key: " +
                                 json(k).dump() + ", bubbles: true, cancelable: true})); return 1; })()"));
  }
};

TEST_F(TitleBarWidgetsTest, TheMenuSplitsTheListInTabsAndItsRowsMoveByKeys) {
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(click(*window, "button[aria-label=Widgets]"));
  // The list was empty: the button read it from the wiki and the checkout.
  ASSERT_TRUE(wait_text(*window, ".tw-tabs", "Global 2"));
  EXPECT_NE(text(*window, ".tw-tabs").find("Local 1"), std::string::npos) << text(*window, ".tw-tabs");
  ASSERT_TRUE(wait_text(*window, ".tw-menu", "refresh"));
  std::string menu = text(*window, ".tw-menu");
  EXPECT_NE(menu.find("Clock"), std::string::npos) << menu;
  EXPECT_NE(menu.find("velk/usage"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("My widget"), std::string::npos) << menu;
  EXPECT_NE(menu.find("Make your own Tessaren Widget"), std::string::npos) << menu;
  EXPECT_EQ(menu.find("In your Title Bar"), std::string::npos) << menu;

  // The Local tab, remembered for the next page.
  ASSERT_TRUE(click(*window, ".tw-tabs [data-tab=local]"));
  ASSERT_TRUE(wait_text(*window, ".tw-list", "My widget"));
  EXPECT_EQ(eval(*window, "localStorage.getItem('tessaren.widgets.tab')"), json("local"));
  EXPECT_NE(text(*window, ".tw-list").find("local/mine"), std::string::npos);

  // Three widgets go into the bar, in the order opened.
  ASSERT_TRUE(click(*window, ".tw-list [data-item-key] button", "Open"));
  ASSERT_TRUE(click(*window, ".tw-tabs [data-tab=global]"));
  ASSERT_TRUE(wait_text(*window, ".tw-list", "Clock"));
  ASSERT_TRUE(click(*window, "[data-item-key=clock] button", "Open"));
  ASSERT_TRUE(click(*window, "[data-item-key=usage] button", "Open"));
  ASSERT_TRUE(pump_until([&] { return rows(*window) == json{"local/mine#mine", "clock", "usage"}; })) << rows(*window).dump();
  ASSERT_TRUE(wait_text(*window, ".tw-menu", "In your Title Bar"));
  EXPECT_EQ(attr(*window, "[data-row-key=clock]", "aria-label"), "Clock, position 2 of 3. Arrow keys move it.");
  EXPECT_NE(text(*window, "[data-item-key=clock]").find("Close"), std::string::npos);

  // The keys move the focused row; moves off the list change nothing; the bar follows.
  row_key(*window, "usage", "ArrowUp");
  ASSERT_TRUE(pump_until([&] { return rows(*window) == json{"local/mine#mine", "usage", "clock"}; })) << rows(*window).dump();
  EXPECT_EQ(attr(*window, "[data-row-key=usage]", "aria-label"), "Claude usage, position 2 of 3. Arrow keys move it.");
  ASSERT_TRUE(pump_until([&] { return eval(*window, "document.activeElement.dataset.rowKey") == json("usage"); }));
  row_key(*window, "usage", "Home");
  ASSERT_TRUE(pump_until([&] { return rows(*window) == json{"usage", "local/mine#mine", "clock"}; })) << rows(*window).dump();
  row_key(*window, "usage", "ArrowLeft");
  row_key(*window, "local/mine#mine", "End");
  ASSERT_TRUE(pump_until([&] { return rows(*window) == json{"usage", "clock", "local/mine#mine"}; })) << rows(*window).dump();
  EXPECT_EQ(slots(*window), (json{"usage", "clock", "local/mine#mine"}));
  EXPECT_TRUE(eval(*window, "!!document.querySelector('.tw-menu')") == json(true)) << "a row's key closed the menu";

  // A row's close takes the widget out of the bar.
  ASSERT_TRUE(click(*window, "[data-row-key=clock] .tw-row-close"));
  ASSERT_TRUE(pump_until([&] { return rows(*window) == json{"usage", "local/mine#mine"}; })) << rows(*window).dump();

  // Refresh reads the list again; Escape closes the menu and gives the focus to its button.
  const auto reads = [&] {
    int n = 0;
    for (const auto& r : server.requests()) n += r.line.find("widgets/widgets.json") != std::string::npos;
    return n;
  };
  const int before = reads();
  ASSERT_TRUE(click(*window, ".tw-refresh"));
  ASSERT_TRUE(pump_until([&] { return reads() > before; }));
  ASSERT_TRUE(wait_text(*window, ".tw-refresh", "refresh"));
  ASSERT_TRUE(eval(*window, "document.querySelector('.tw-refresh').focus(); 1"));
  key(*window, "Escape");
  ASSERT_TRUE(pump_until([&] { return eval(*window, "document.querySelector('.tw-menu') === null") == json(true); }));
  EXPECT_EQ(eval(*window, "document.activeElement.getAttribute('aria-label')"), json("Widgets"));
}

}  // namespace
}  // namespace td::shell
