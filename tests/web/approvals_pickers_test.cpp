// The main page's approval cards, browser picker, link-opened toast, AI picker, capture requests
// and web-view frames in a real web view: native events through the shell, native commands
// answered by the test, the control API and the layout API by loopback stand-ins.

#include <algorithm>
#include <cstdlib>

#include "web/main_page_fixture.h"

namespace td::shell {
namespace {

using namespace td::shell::web_test;
using nlohmann::json;
using td::test::pump_until;

// The helpers read two sides of one exchange: what the page shows, through eval, and what it sent
// to the layout API, through the requests `proxy` recorded. Both change asynchronously, so the
// tests poll the helpers inside pump_until and only then compare values.
class ApprovalsAndPickersTest : public MainPageTest {
 protected:
  // Dispatches on the window, not on a focused element, so it reaches window listeners wherever
  // the focus is. The assertion inside returns from this helper only; the calling test runs on.
  void key(Window& window, const std::string& k) {
    ASSERT_TRUE(eval(window, "window.dispatchEvent(new KeyboardEvent('keydown', {key: " + json(k).dump() +
                                 ", bubbles: true})); 1"));
  }

  // Cards come in document order, taken in one script run so the list is consistent. When the page
  // gives no string answer the result is an empty array, which lets a polling caller simply try
  // again.
  json cards(Window& window) {
    auto v = eval(window, R"JS(JSON.stringify([...document.querySelectorAll('.td-approval-card')].map((c) => ({
      key: c.dataset.card, title: c.querySelector('h3').innerText, text: c.innerText}))))JS");
    return v && v->is_string() ? json::parse(v->get<std::string>(), nullptr, false) : json::array();
  }

  // Matches the end of the path, so callers need not know what comes before it; "/current"
  // therefore does not match a put to "/current/audio".
  std::vector<json> proxy_puts(const std::string& suffix) {
    std::vector<json> out;
    for (const auto& p : proxy.puts()) {
      if (p.path.ends_with(suffix)) out.push_back(p.body);
    }
    return out;
  }
};

TEST_F(ApprovalsAndPickersTest, FourRequestsShowTheNewestThreeAndAnswersNeedTheBridge) {
  scripted["permission_taskbar"] = [](const json&) -> Scripted { return true; };
  bool bridge_up = false;
  std::vector<json> resolved;
  // Records the arguments before answering, so a refused choice is counted as well. The answer
  // follows `bridge_up` at the time of the call, which lets the test bring the bridge back
  // halfway.
  scripted["resolve_permission"] = [&](const json& args) -> Scripted {
    resolved.push_back(args);
    return bridge_up;
  };
  auto window = main_page();
  ASSERT_TRUE(window);
  // The requests below are emitted once and not repeated, so the test first waits until the
  // element that holds the cards exists.
  ASSERT_TRUE(pump_until([&] { return eval(*window, "document.querySelector('[data-part=approval-prompts]') !== null") == json(true); }));
  for (const char* id : {"a1", "a2", "a3", "a4"}) {
    Shell::instance().emit("permission-request", {{"id", id}, {"cwd", "~/project"}, {"command", "make test"}});
  }
  // Four requests less the three cards shown leaves one waiting.
  ASSERT_TRUE(wait_text(*window, "[data-part=approval-prompts]", "+1 older waiting. Answer these and they show."));
  json list;
  // The assignment inside the predicate keeps the last snapshot, both for the failure message and
  // for the checks that follow.
  ASSERT_TRUE(pump_until([&] { return (list = cards(*window)).size() == 3; })) << list.dump();
  // Newest first: a4, a3, a2. The oldest, a1, is the one held back.
  EXPECT_EQ(list[0]["key"], "a4");
  EXPECT_EQ(list[2]["key"], "a2");
  for (const auto& c : list) {
    EXPECT_EQ(c["title"], "Command needs approval");
    EXPECT_NE(c["text"].get<std::string>().find("A command wants to run in ~/project."), std::string::npos);
  }

  // "Auto" asks first; nothing is sent until the user confirms.
  ASSERT_TRUE(eval(*window, R"JS([...document.querySelectorAll('[data-card=a4] button')].find((b) => b.innerText === 'Auto').click(); 1)JS"));
  ASSERT_TRUE(wait_text(*window, "[data-card=a4]", "Are you sure?"));
  EXPECT_TRUE(resolved.empty());

  // Deny without a bridge keeps the card with the relay error.
  ASSERT_TRUE(eval(*window, R"JS([...document.querySelectorAll('[data-card=a3] button')].find((b) => b.innerText === 'Deny').click(); 1)JS"));
  // The command itself succeeds here and returns false; the page has to treat that value as a
  // failed delivery.
  ASSERT_TRUE(wait_text(*window, "[data-card=a3]",
                        "Could not reach Velk Bridge to deliver your choice. Try again, or answer on the desktop notification."));
  // Exactly one call also shows that the unconfirmed "Auto" on a4 still sent nothing, and it
  // guards the index below.
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0], (json{{"id", "a3"}, {"action", "deny"}}));
  EXPECT_EQ(cards(*window).size(), 3u);

  // An expiry on the bridge removes the card and says so.
  Shell::instance().emit("permission-dismiss", {{"id", "a4"}, {"decision", "expired"}});
  ASSERT_TRUE(wait_text(*window, "body",
                        "An approval request expired on Velk Bridge before it was answered. The agent has to ask again."));
  // The count alone proves nothing: a4 leaves and a1 moves in, so it is three before and after.
  // The first key changing from a4 to a3 is what shows the removal.
  ASSERT_TRUE(pump_until([&] {
    list = cards(*window);
    return list.size() == 3 && list[0]["key"] == "a3";
  })) << list.dump();
  EXPECT_EQ(list[2]["key"], "a1");

  // With the bridge back, a grant goes through and the card leaves.
  bridge_up = true;
  ASSERT_TRUE(eval(*window, R"JS([...document.querySelectorAll('[data-card=a1] button')].find((b) => b.innerText === 'Once').click(); 1)JS"));
  ASSERT_TRUE(pump_until([&] { return cards(*window).size() == 2; }));
  // The last entry is read because the refused deny for a3 is still first in the list.
  EXPECT_EQ(resolved.back(), (json{{"id", "a1"}, {"action", "allow_once"}}));
}

TEST_F(ApprovalsAndPickersTest, APlainLinkOpensQuietlyAndChangeShowsThePicker) {
  scripted["open_webview_window"] = [](const json&) -> Scripted { return true; };
  auto window = main_page();
  ASSERT_TRUE(window);
  ASSERT_TRUE(eval(*window, "window.dispatchEvent(new CustomEvent('tessaren-open-url', {detail: 'https://example.com/docs'})); 1"));
  ASSERT_TRUE(wait_text(*window, ".td-link-toast", "Opened example.com in Tessaren Webview (wv)"));
  EXPECT_EQ(text(*window, "[role=dialog]"), "");
  // The link opened in a webview tab.
  ASSERT_TRUE(pump_until([&] {
    // The toast's text does not show that the tab exists yet, so the tab list is polled until one
    // has the link as its frame address.
    for (const auto& t : tabs(*window)) {
      if (t["frame"] == "https://example.com/docs") return true;
    }
    return false;
  })) << tabs(*window).dump();

  ASSERT_TRUE(eval(*window, R"JS([...document.querySelectorAll('.td-link-toast button')].find((b) => b.innerText === 'Change').click(); 1)JS"));
  ASSERT_TRUE(wait_text(*window, "[role=dialog]", "Browser Picker"));
  auto rows = eval(*window, "JSON.stringify([...document.querySelectorAll('[data-dest]')].map((r) => r.dataset.dest))");
  ASSERT_TRUE(rows && rows->is_string());
  // Compares the order of the destinations as well as their names.
  EXPECT_EQ(json::parse(rows->get<std::string>()), (json{"tessaren-tab", "webview-window", "vrix-window"}));
  // Opened through "Change", the picker shows no countdown, and the toast it came from is gone.
  EXPECT_EQ(text(*window, "[data-countdown]"), "");
  EXPECT_EQ(text(*window, ".td-link-toast"), "");
  key(*window, "Escape");
  ASSERT_TRUE(pump_until([&] { return text(*window, "[role=dialog]").empty(); }));
}

TEST_F(ApprovalsAndPickersTest, ANativeAiPickRequestShowsThePickerAndTheChoiceIsPosted) {
  auto window = main_page();
  ASSERT_TRUE(window);
  Shell::instance().emit("ai-pick-request", {{"options", json::array({"claude"})}});  // no id: dropped
  Shell::instance().emit("ai-pick-request",
                         {{"id", "pick-1"}, {"preview", "Fix the build"}, {"options", json::array({"claude", "codex"})}, {"autopick", false}});
  ASSERT_TRUE(wait_text(*window, "[role=dialog]", "Which AI should take this?"));
  EXPECT_NE(text(*window, "[role=dialog]").find("\"Fix the build\""), std::string::npos);
  // Waits for the page's report that the picker is alive before any key is pressed. The id is read
  // only on posts that carry a true `alive`, as the others may lack it.
  ASSERT_TRUE(pump_until([&] {
    const auto posts = posts_to("/ai-threads/pick");
    return std::ranges::any_of(posts, [](const json& p) { return p.value("alive", false) && p["id"] == "pick-1"; });
  }));
  // Keys count from one: "2" takes the second of claude and codex, so codex is expected below.
  key(*window, "2");
  ASSERT_TRUE(pump_until([&] {
    const auto posts = posts_to("/ai-threads/pick");
    // A `type` field tells the choice from the alive reports sent to the same address.
    return std::ranges::any_of(posts, [](const json& p) { return p.contains("type"); });
  }));
  // Checks every post with a type, so a second, different choice would fail too; the wait above
  // ensures there is at least one.
  for (const auto& p : posts_to("/ai-threads/pick")) {
    if (p.contains("type")) {
      EXPECT_EQ(p, (json{{"id", "pick-1"}, {"type", "codex"}, {"remember", false}, {"auto", false}}));
    }
  }
  ASSERT_TRUE(pump_until([&] { return text(*window, "[role=dialog]").empty(); }));
}

TEST_F(ApprovalsAndPickersTest, AStreamGainRequestIsAnsweredOnTheAudioResult) {
  auto window = main_page();
  ASSERT_TRUE(window);
  // Pushing waits for a connected stream client, since the records are meant for the page's open
  // stream.
  ASSERT_TRUE(pump_until([&] { return proxy.stream_clients() > 0; }));
  proxy.push({{"type", "mic_toggle"}, {"bridgeKey", "g1"}, {"action", "gain"}, {"value", 7}});
  proxy.push({{"type", "mic_toggle"}, {"bridgeKey", "g2"}, {"action", "gain"}, {"value", "x"}});
  ASSERT_TRUE(pump_until([&] { return proxy_puts("/current/audio").size() == 2; }));
  auto puts = proxy_puts("/current/audio");
  // The two answers may arrive in either order, so they are sorted by key before being compared by
  // index.
  std::ranges::sort(puts, {}, [](const json& p) { return p.value("key", ""); });
  // The requested 7 lies above the 0 to 4 range and is answered as 4, whereas the text value of g2
  // gets an error and no gain.
  EXPECT_EQ(puts[0], (json{{"key", "g1"}, {"gain", 4}}));
  EXPECT_EQ(puts[1], (json{{"key", "g2"}, {"error", "Missing required field: value (0-4)"}}));
}

TEST_F(ApprovalsAndPickersTest, AJavascriptNavTokenIsRefusedAndForeignFrameMessagesAreIgnored) {
  auto window = main_page();
  ASSERT_TRUE(window);
  // Navigate the Wiki tab to a script address by the layout API's control record.
  ASSERT_TRUE(pump_until([&] { return proxy.stream_clients() > 0; }));
  proxy.push({{"type", "webview_control"}, {"action", "navigate"}, {"name", "Wiki"}, {"url", "javascript:alert(document.domain)"}});
  ASSERT_TRUE(pump_until([&] {
    return text(*window, "[data-webview-tab=desktop-tab-webview]").find("Only web addresses open here.") != std::string::npos;
  }));
  // Besides the message, no frame may exist at all, so the script address was never loaded into
  // one.
  EXPECT_TRUE(eval(*window, "document.querySelector('[data-webview-tab=desktop-tab-webview] iframe') === null") == json(true));

  // A page message claiming to be the frame's, sent by this page itself, changes nothing.
  proxy.push({{"type", "webview_control"}, {"action", "navigate"}, {"name", "Wiki"}, {"url", "https://example.com/a"}});
  // A permitted address first gives the tab a known frame, so a change to the other address would
  // be visible afterwards.
  ASSERT_TRUE(pump_until([&] { return tab_named(*window, "Wiki")["frame"] == "https://example.com/a"; })) << tabs(*window).dump();
  ASSERT_TRUE(eval(*window, "window.postMessage({type: '__velk_webview', url: 'https://example.com/b', scrollX: 1, scrollY: 2}, '*'); 1"));
  // The message is delivered within the page's next turns; give it a few hundred milliseconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  // Used as a timed wait: the main loop keeps running, which a plain sleep would prevent. The
  // result is ignored because only the elapsed time matters.
  pump_until([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(tab_named(*window, "Wiki")["frame"], "https://example.com/a");
  // The forged address must not reach the saved layout either, even if the tab's frame looks
  // unchanged.
  for (const auto& p : proxy.puts()) {
    if (p.path.ends_with("/current")) {
      EXPECT_EQ(p.body.dump().find("example.com/b"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace td::shell
