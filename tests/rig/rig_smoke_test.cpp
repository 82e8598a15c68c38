// The editor rig itself: a real code-server in a web view of this process with the stand-in
// extensions, four agents' chat tabs in two editor groups beside a terminal titled "claude", what
// the chat pages and the extension answer, reset, and (in the environment's tear-down, which fails
// the binary otherwise) no process left that carries the rig's id.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "rig/editor_rig.h"
#include "shell/shell.h"

namespace td::test {
namespace {

using json = nlohmann::json;

[[maybe_unused]] const bool kRigRegistered = (EditorRig::shared(), true);

// Counts matches that may overlap, because the search resumes one character after the last hit:
// "aa" occurs twice in "aaa". An empty needle matches at each position and at the end, giving the
// text's size plus one.
std::size_t test_count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// What a chat page shows, as the engine's selectors see it; "" in every other frame.
constexpr const char* kChatProbe = R"js((function () {
  if (!document.querySelector('[data-rig-composer]') && !document.querySelector('.messages, [class*="messages"]')) return '';
  var q = function (s) { return document.querySelector(s); };
  var composer = ['div[role="textbox"][aria-label="Message input"]', '[aria-label^="Ask Codex anything"]',
                  'textarea[placeholder^="Ask Kimi Code"]', 'div[role="textbox"]'].filter(q)[0] || '';
  var stop = Array.prototype.some.call(document.querySelectorAll('button'), function (b) {
    return /stop/i.test((b.getAttribute('aria-label') || '') + ' ' + (b.getAttribute('title') || ''));
  });
  var send = q('button[class*="sendButton"]') ? 'sendButton' : q('button[class*="footerButtonPrimary"]') ? 'footerButtonPrimary'
    : q('button[aria-label*="end" i]') ? 'label' : q('div[class*="rounded"] button') ? 'rounded' : '';
  var conv = q('[data-above-composer-conversation-id]');
  return JSON.stringify({ title: document.title, composer: composer, send: stop ? '' : send, stop: stop,
    remote: /remote control is active/i.test(document.body.innerText.slice(0, 4000)),
    conv: conv ? conv.getAttribute('data-above-composer-conversation-id') : '',
    id: (location.href.match(/[?&]id=([a-f0-9-]+)/i) || [])[1] || '' });
})())js";

// The helpers are static, so the captureless lambdas handed to wait_until can call them too.
class EditorRigTest : public ::testing::Test {
 protected:
  // Resets before a test rather than after it: a test that stopped halfway cannot spoil the next
  // one, and what the last test leaves open is still there for the environment's tear-down. A rig
  // that is not ready ends SetUp at the macro, so reset() is not tried on it.
  void SetUp() override {
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    // A fatal failure in SetUp keeps GoogleTest from running the test body on an editor in an
    // unknown state.
    ASSERT_TRUE(reset) << reset.error();
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  // The chat pages' answers to the probe, keyed by page title.
  static std::map<std::string, json> chat_pages(std::size_t expected) {
    // Keyed by title, so two pages with the same title count as one and a test must open agents
    // whose titles differ. After 30 s the map is returned as it stands, possibly with fewer pages
    // than expected; callers check its size themselves.
    std::map<std::string, json> pages;
    rig().wait_until(
        [&] {
          // Each round starts afresh. Otherwise a page renamed from "Claude Code" to "Fix the
          // tests" between two rounds would be held under both titles and counted twice.
          pages.clear();
          for (const auto& frame : rig().eval_all_frames(kChatProbe)) {
            // Parsing with exceptions off: the empty answer of a frame that is no chat page
            // becomes a discarded value, which is not an object and is passed over below.
            auto doc = json::parse(frame.value, nullptr, false);
            if (frame.ok && doc.is_object()) pages[doc["title"].get<std::string>()] = doc;
          }
          // More pages than expected also end the wait, so a test that needs an exact number has
          // to assert it.
          return pages.size() >= expected;
        },
        std::chrono::seconds(30));
    return pages;
  }

  // The row of /tabs at (group, index).
  static json tab_at(const json& tabs, int group, int index) {
    // Rows are found by their own indexes, not by their place in the array. Both keys must be
    // present in each row, since looking up an absent key in a const json is undefined.
    for (const auto& t : tabs) {
      if (t["groupIndex"] == group && t["tabIndex"] == index) return t;
    }
    // Null stands for no such tab. Reading a key of it through a const json throws, which
    // GoogleTest reports as a failure of the test.
    return json();
  }

  // Opens Claude and Kimi in group 0, Codex and Antigravity in group 1, then a terminal titled
  // "claude" in group 0.
  static void open_four_agents_and_a_terminal() {
    // The order fixes the tab indexes the tests rely on: claude is (0, 0), kimi (0, 1), codex (1,
    // 0) and antigravity (1, 1). Group 1 does not exist until the codex step, which creates it by
    // splitting group 0.
    for (auto [kind, group] : {std::pair{"claude", 0}, {"kimi", 0}, {"codex", 1}, {"antigravity", 1}}) {
      auto row = rig().open_agent(kind, group);
      // A fatal assertion returns from this helper alone; the calling test records the failure and
      // goes on with its next statement.
      ASSERT_TRUE(row) << row.error();
    }
    // Opened last, so it becomes tab 2 of group 0 and leaves that group active. Its title equals
    // an agent's kind on purpose of the check that a tab's kind does not follow from its label.
    auto terminal = rig().open_terminal("claude", 0);
    ASSERT_TRUE(terminal) << terminal.error();
  }
};

TEST_F(EditorRigTest, FourAgentsInTwoGroupsBesideATerminalTitledClaude) {
  open_four_agents_and_a_terminal();
  auto tabs = rig().tabs();
  ASSERT_TRUE(tabs) << tabs.error();
  // Asserted before the rows are picked, with the whole list in the message, so a missing tab is
  // reported as such rather than as a failed lookup.
  ASSERT_EQ(tabs->size(), 5u) << tabs->dump();
  const json claude = tab_at(*tabs, 0, 0), kimi = tab_at(*tabs, 0, 1), terminal = tab_at(*tabs, 0, 2);
  const json codex = tab_at(*tabs, 1, 0), antigravity = tab_at(*tabs, 1, 1);
  EXPECT_EQ(claude["kind"], "claude");
  EXPECT_EQ(claude["label"], "Claude Code");
  EXPECT_EQ(kimi["kind"], "kimi");
  EXPECT_EQ(kimi["label"], "Kimi Code");
  EXPECT_EQ(terminal["kind"], "terminal");
  EXPECT_EQ(terminal["label"], "claude");
  EXPECT_EQ(terminal["active"], true);
  EXPECT_EQ(codex["kind"], "codex");
  // A new Codex panel has no conversation yet, so its session id is empty and its resource ends in
  // "new" where a conversation's would end in the id.
  EXPECT_EQ(codex["sessionId"], "");
  EXPECT_TRUE(codex["resource"].get<std::string>().starts_with("openai-codex://route/extension/panel/new?"))
      << codex.dump();
  EXPECT_EQ(antigravity["kind"], "antigravity");
  EXPECT_EQ(terminal["isActiveGroup"], true);  // opened last
  EXPECT_EQ(antigravity["isActiveGroup"], false);

  // The workbench's own tab strip: two groups, the Codex tab named by its resource.
  auto strip = rig().eval_workbench(R"js(JSON.stringify(Array.prototype.map.call(
      document.querySelectorAll('.editor-group-container'), function (g) {
        return Array.prototype.map.call(g.querySelectorAll('.tab'), function (t) {
          var l = t.querySelector('.label-name');
          return { label: l ? l.textContent.trim() : t.getAttribute('aria-label'),
                   res: t.getAttribute('data-resource-name') || '' };
        });
      })))js");
  ASSERT_TRUE(strip) << strip.error();
  const json groups = json::parse(*strip);
  ASSERT_EQ(groups.size(), 2u) << *strip;
  ASSERT_EQ(groups[0].size(), 3u) << *strip;
  ASSERT_EQ(groups[1].size(), 2u) << *strip;
  EXPECT_EQ(groups[0][2]["label"], "claude");
  // The strip names a tab by the last path segment of its resource: ".../panel/new?" gives "new",
  // and ".../local/<id>" gives the id.
  EXPECT_EQ(groups[1][0]["res"], "new");

  // Every chat page is a live frame with its agent's composer and send control.
  auto pages = chat_pages(4);
  // Indexing a std::map with a missing title inserts a null entry, so the number of pages is
  // settled before the lookups below.
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages["Claude Code"]["composer"], R"(div[role="textbox"][aria-label="Message input"])");
  EXPECT_EQ(pages["Claude Code"]["send"], "sendButton");
  EXPECT_EQ(pages["Codex"]["composer"], R"([aria-label^="Ask Codex anything"])");
  // The probe's last resort: it is reached when no button matches by a sendButton or
  // footerButtonPrimary class or by an aria-label containing "end".
  EXPECT_EQ(pages["Codex"]["send"], "rounded");
  EXPECT_EQ(pages["Kimi Code"]["composer"], R"(textarea[placeholder^="Ask Kimi Code"])");
  EXPECT_EQ(pages["Kimi Code"]["send"], "footerButtonPrimary");
  // The probe takes the first selector that matches. Claude's composer fits this general one as
  // well, but its own comes earlier in the list, so this answer means that none of the three
  // specific selectors matched.
  EXPECT_EQ(pages["Antigravity"]["composer"], R"(div[role="textbox"])");
  std::set<std::string> ids;
  for (const auto& [title, page] : pages) ids.insert(page["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 4u) << "each chat page carries its own web-view id";
  // A page whose address has no id reports "". One such page would still leave four distinct
  // values in the set, so the size check alone would not notice it.
  EXPECT_FALSE(ids.contains(""));

  // The agents' tools are on the terminal's PATH.
  TD_ASSERT_RIG_STEP(
      rig().command("workbench.action.terminal.sendSequence", json::array({{{"text", "claude --version\r"}}})));
  EXPECT_TRUE(rig().wait_until(
      [] {
        for (const auto& call : rig().state_log("cli/calls.jsonl")) {
          if (call.value("tool", "") == "claude" && call["args"] == json::array({"--version"})) return true;
        }
        return false;
      },
      std::chrono::seconds(20)));
}

TEST_F(EditorRigTest, ScreensFollowTheAgentStateFiles) {
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("codex", 1));
  // Both pages must be up before the state files change, so that what follows tests an open panel
  // taking on a new screen.
  ASSERT_EQ(chat_pages(2).size(), 2u);

  const std::string conversation = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a5b";
  rig().set_agent_state("claude", {{"screen", "busy"}, {"title", "Fix the tests"}});
  rig().set_agent_state("codex", {{"screen", "remote"}, {"conversation", conversation}});
  std::map<std::string, json> pages;
  EXPECT_TRUE(rig().wait_until(
      [&] {
        // The Claude page moves to a new key when its title changes, so it is awaited under "Fix
        // the tests". Until Codex shows its conversation, "conv" is an empty string and the round
        // counts as not done.
        pages = chat_pages(2);
        return pages.contains("Fix the tests") && pages["Codex"]["conv"] == conversation;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(pages["Fix the tests"]["stop"], true);
  // The probe leaves "send" empty whenever it finds a stop button, so a busy page never reports
  // both.
  EXPECT_EQ(pages["Fix the tests"]["send"], "");
  EXPECT_EQ(pages["Codex"]["stop"], false);
  auto tabs = rig().tabs();
  ASSERT_TRUE(tabs);
  EXPECT_EQ(tab_at(*tabs, 0, 0)["label"], "Fix the tests") << "the panel title is the tab title";

  // One panel only: "panels" overrides the screen of the first open Claude panel.
  rig().set_agent_state("claude", {{"screen", "chat"}, {"panels", {{"1", {{"screen", "remote"}}}}}});
  // The state file is replaced whole, so the title set earlier is gone and the page is back under
  // "Claude Code". While that title is missing the lookup yields null, which is not true, and the
  // wait goes on.
  EXPECT_TRUE(rig().wait_until([&] { return chat_pages(2)["Claude Code"]["remote"] == true; },
                               std::chrono::seconds(20)));
}

TEST_F(EditorRigTest, ACodexConversationOpensOnItsAddress) {
  // As conversation resume opens one: the tab's resource name is the conversation id.
  const std::string id = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a5b";
  // The conversation opens in the active group, so group 0 is made active first.
  TD_ASSERT_RIG_STEP(rig().focus_group(0));
  // vscode.openWith takes a Uri, which plain JSON cannot express, so the address travels in an
  // object under "__uri". The other arguments are the custom editor's type and the show options;
  // preview off asks for a lasting tab.
  auto opened = rig().command("vscode.openWith", json::array({{{"__uri", "openai-codex://route/local/" + id}},
                                                              "chatgpt.conversationEditor", {{"preview", false}}}));
  ASSERT_TRUE(opened) << opened.error();
  json row;
  ASSERT_TRUE(rig().wait_until(
      [&] {
        auto tabs = rig().tabs();
        // A failed call and an empty list both give null, so the array is not touched in either
        // case and polling continues.
        row = tabs && !tabs->empty() ? tabs->front() : json();
        return row.is_object();
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(row["kind"], "codex");
  EXPECT_EQ(row["label"], "Codex");
  EXPECT_EQ(row["sessionId"], id);
  EXPECT_EQ(row["resource"], "openai-codex://route/local/" + id);
  auto res = rig().eval_workbench("document.querySelector('.editor-group-container .tab').getAttribute('data-resource-name')");
  // On failure the evaluation's error takes the value's place and so appears in the assertion's
  // message.
  EXPECT_EQ(res.value_or(res.error()), id);
  auto pages = chat_pages(1);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages["Codex"]["conv"], id);
}

TEST_F(EditorRigTest, APromptTypedIntoAChatPageReachesItsExtension) {
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  rig().set_agent_state("kimi", {{"session", "kimi-session-1"}});
  // The script below runs once and is not retried, so the page has to be loaded by then.
  ASSERT_EQ(chat_pages(1).size(), 1u);
  const auto typed = rig().eval_all_frames(R"js((function () {
    var box = document.querySelector('textarea[placeholder^="Ask Kimi Code"]');
    if (!box) return '';
    box.value = 'list the open files';
    document.querySelector('button[class*="footerButtonPrimary"]').click();
    return 'sent';
  })())js");
  // The script runs in each live frame, and those without Kimi's box answer "". Exactly one "sent"
  // shows that a single page took the prompt.
  ASSERT_EQ(std::count_if(typed.begin(), typed.end(), [](const auto& f) { return f.value == "sent"; }), 1);
  EXPECT_TRUE(rig().wait_until([] { return !rig().state_log("kimi-sent.jsonl").empty(); }, std::chrono::seconds(10)));
  const auto sent = rig().state_log("kimi-sent.jsonl");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["text"], "list the open files");
  EXPECT_EQ(sent[0]["title"], "Kimi Code");

  // The panel takes its session from the state file on its next look at it, which may come after
  // the send.
  json doc;
  EXPECT_TRUE(rig().wait_until(
      [&] {
        auto panels = rig().extension_http("GET", "/ai/panels");
        doc = panels ? json::parse(panels->second, nullptr, false) : json();
        // The object check comes first because a failed request leaves null and an unreadable body
        // leaves a discarded value.
        return doc.is_object() && doc["panels"].size() == 1 && doc["panels"][0]["session"] == "kimi-session-1";
      },
      std::chrono::seconds(10)))
      << doc.dump();
  // The expectation above does not end the test when it fails, so the size is asserted before
  // element 0 is read.
  ASSERT_EQ(doc["panels"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["panels"][0]["title"], "Kimi Code");
  EXPECT_EQ(doc["panels"][0]["session"], "kimi-session-1");
}

TEST_F(EditorRigTest, VelkVscodeAnswersFromTheEditor) {
  auto health = rig().extension_http("GET", "/health");
  ASSERT_TRUE(health);
  const json h = json::parse(health->second);
  EXPECT_EQ(h["extension"], "velk-vscode");
  EXPECT_FALSE(h["startedAt"].get<std::string>().empty());
  EXPECT_TRUE(std::ranges::count(h["capabilities"], "exec") == 1) << health->second;

  // The event stream: a census at once, another when a tab opens (one of the groups' layout may
  // come between them).
  auto censuses = std::make_shared<std::atomic<std::size_t>>(0);
  // The request blocks until the stream ends, so it runs on its own thread while this one keeps
  // turning the main loop. The port is copied in beforehand, leaving the rig itself to the test's
  // thread.
  auto stream = std::async(std::launch::async, [port = rig().extension_port(), censuses] {
    std::string seen;
    net::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/tabs/events", port);
    request.timeout = std::chrono::seconds(30);
    request.on_body = [&](std::string_view chunk) {
      // Chunks may cut an event anywhere, so the text is gathered and searched whole each time.
      // The count is stored, not added to, as a rescan finds the earlier events again.
      seen += chunk;
      *censuses = test_count(seen, "event: census\n");
      // Keeps the stream open until a Claude tab appears in it; the request's 30 s timeout bounds
      // the wait if none does.
      return seen.find(R"("kind":"claude")") == std::string::npos;
    };
    (void)net::exchange(request);
    return seen;
  });
  // No tab is opened before the first census has arrived. That one describes the empty editor, so
  // the Claude tab seen later must come from a further event.
  ASSERT_TRUE(rig().wait_until([&] { return *censuses >= 1; }, std::chrono::seconds(10)));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  // Calling get() at once would block this thread and stop the main loop, so readiness is polled
  // first.
  ASSERT_TRUE(rig().wait_until([&] { return stream.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::seconds(30)));
  const std::string events = stream.get();
  EXPECT_NE(events.find(R"("reason":"connect")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("kind":"claude")"), std::string::npos) << events;

  // The tab id combines the 0-based group and tab indexes; Claude was opened first in group 0,
  // hence g0t0.
  auto reveal = rig().extension_http("POST", "/tabs/reveal", R"({"tid":"g0t0"})");
  ASSERT_TRUE(reveal);
  EXPECT_EQ(json::parse(reveal->second), json({{"ok", true}, {"tid", "g0t0"}, {"label", "Claude Code"}, {"active", true}}));
  // The group in this request counts from 1, unlike open_agent's: Kimi's tab was opened in group 0
  // and is closed here as group 1.
  auto closed = rig().extension_http("POST", "/tabs/close", R"({"label":"Kimi Code","kind":"kimi","group":1})");
  ASSERT_TRUE(closed);
  EXPECT_EQ(json::parse(closed->second), json({{"ok", true}, {"closed", 1}}));
  auto left = rig().tabs();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0]["kind"], "claude");

  auto extension = rig().extension_http("GET", "/extensions?id=anthropic.claude-code");
  ASSERT_TRUE(extension);
  const std::string folder = json::parse(extension->second).value("path", "");
  // The prefix stops at the hyphen before the version, so the check holds for whichever version is
  // installed. An answer without a path gives "" and fails here.
  EXPECT_TRUE(folder.starts_with((rig().home() / ".local/share/code-server/extensions/anthropic.claude-code-").string()))
      << extension->second;

  // Commands run in the rig's HOME, with the agents' tools on a login shell's PATH.
  auto ran = rig().extension_http("POST", "/exec", R"({"command":"claude --version; echo \"$HOME\"","timeoutSec":20})");
  ASSERT_TRUE(ran);
  const json out = json::parse(ran->second);
  EXPECT_EQ(out["stdout"], "claude 0.0.0 (rig stand-in)\n" + rig().home().string() + "\n") << ran->second;
  EXPECT_EQ(out["exitCode"], 0);
  rig().set_cli_answers("codex", {{"answers", json::array({{{"args_prefix", {"exec"}}, {"stdout", "done\n"}, {"exit", 4}}})}});
  auto answered = rig().extension_http("POST", "/exec", R"({"command":"codex exec 'fix it'"})");
  ASSERT_TRUE(answered);
  EXPECT_EQ(json::parse(answered->second)["stdout"], "done\n");
  EXPECT_EQ(json::parse(answered->second)["exitCode"], 4);
  const auto calls = rig().state_log("cli/calls.jsonl");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["tool"], "codex");
  // The shell has removed the quotes by then, so the prompt arrives as one argument.
  EXPECT_EQ(calls.back()["args"], json::array({"exec", "fix it"}));
  // Commands run as an unprivileged user, and only for the run's token.
  auto who = rig().extension_http("POST", "/exec", R"({"command":"id -u"})");
  ASSERT_TRUE(who);
  // With root the editor runs as nobody, whose id is 65534. Otherwise it runs as the tests' own
  // user, whose id is not fixed, so there is nothing to compare.
  if (::geteuid() == 0) {
    EXPECT_EQ(json::parse(who->second)["stdout"], "65534\n") << who->second;
  }
  // Built by hand because this request must go out without the run's token.
  td::net::HttpRequest untokened;
  untokened.method = "POST";
  untokened.url = fmt::format("http://127.0.0.1:{}/exec", rig().extension_port());
  untokened.body = R"({"command":"touch /tmp/never"})";
  untokened.headers.add("Content-Type", "application/json");
  untokened.timeout = std::chrono::seconds(10);
  auto refused = td::net::fetch(untokened);
  // An HTTP refusal is still a completed exchange: the result holds a value, and the refusal shows
  // in its status.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto streamed = rig().extension_http("POST", "/exec/stream", R"({"command":"echo one; exit 3"})");
  ASSERT_TRUE(streamed);
  // Output travels as a JSON string, so the line's newline appears escaped inside the data field,
  // not as a break in the event.
  EXPECT_NE(streamed->second.find("event: stdout\ndata: \"one\\n\""), std::string::npos) << streamed->second;
  EXPECT_NE(streamed->second.find(R"(event: exit)" "\n" R"(data: {"exitCode":3,"timedOut":false})"), std::string::npos)
      << streamed->second;

  // A host asked to stand down says so until reset takes it back.
  TD_ASSERT_RIG_STEP(rig().extension_http("POST", "/standdown", R"({"reason":"test"})"));
  EXPECT_EQ(json::parse(rig().extension_http("GET", "/health")->second)["detached"], true);
  TD_ASSERT_RIG_STEP(rig().reset());
  EXPECT_EQ(json::parse(rig().extension_http("GET", "/health")->second)["detached"], false);
}

TEST_F(EditorRigTest, SteeredRoutesAndTheirRestore) {
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "*"}, {"status", 503}, {"body", "busy"}}));
  auto health = rig().extension_http("GET", "/health");
  ASSERT_TRUE(health);
  // extension_http hands back any status as a success with its number, while tabs() turns the same
  // 503 into an error.
  EXPECT_EQ(health->first, 503);
  EXPECT_FALSE(rig().tabs());
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "*"}}));
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/tabs"}, {"status", 500}}));
  EXPECT_FALSE(rig().tabs());
  // reset() restores every steered route.
  TD_ASSERT_RIG_STEP(rig().reset());
  EXPECT_TRUE(rig().tabs());
}

TEST_F(EditorRigTest, ResetLeavesOneEmptyGroupAndTheStartingFiles) {
  open_four_agents_and_a_terminal();
  const auto settings = rig().user_dir() / "settings.json";
  // Read before the change, so the later comparison is with the rig's own starting text.
  const std::string before = [&] {
    std::ifstream in(settings);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  {
    std::ofstream out(settings);
    // Written straight to the file, not through set_settings, so the rig has no record of the
    // changed key and must restore the file regardless. The enclosing block closes the stream,
    // which puts the text on disk before reset() runs.
    out << R"({"workbench.editor.showTabs": "single"})";
  }
  rig().set_agent_state("claude", {{"screen", "busy"}});
  // With this route left failing, the tabs() call after the reset can succeed only if reset()
  // restored it.
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/tabs"}, {"status", 503}}));

  auto reset = rig().reset();
  ASSERT_TRUE(reset) << reset.error();
  auto tabs = rig().tabs();
  ASSERT_TRUE(tabs) << tabs.error();
  EXPECT_TRUE(tabs->empty()) << tabs->dump();
  // The fallback "?" keeps a failed evaluation from passing as zero tabs.
  EXPECT_EQ(rig().eval_workbench("String(document.querySelectorAll('.editor-group-container .tab').length)").value_or("?"),
            "0");
  std::ifstream in(settings);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
  EXPECT_FALSE(std::filesystem::exists(rig().state_dir() / "claude.json"));
  EXPECT_TRUE(rig().state_log("cli/calls.jsonl").empty());
}

// The form whole-program runs use: no window of the rig's own; the program's page connects.
TEST_F(EditorRigTest, AWindowlessRigWaitsForThePageThatShowsItAndStopsClean) {
  // A rig of the test's own is not a registered environment, so the test starts and stops it.
  // point_clients is off so that this process's clients stay pointed at the shared rig.
  EditorRig second({.open_window = false, .point_clients = false});
  auto started = second.start();
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_NE(second.code_server_port(), rig().code_server_port());
  EXPECT_EQ(second.extension_port(), 0) << "no page, no extension host";

  shell::WindowOptions page;
  page.label = "program-page";
  page.url = second.workbench_url();
  auto window = shell::Shell::instance().create_window(page);
  ASSERT_TRUE(window) << window.error();
  // The extension host starts with the page, so the second rig's extension port is known only
  // after this wait; it was 0 above.
  auto editor = second.wait_for_editor();
  ASSERT_TRUE(editor) << editor.error();
  EXPECT_NE(second.extension_port(), rig().extension_port());
  ASSERT_TRUE(second.open_agent("claude", 0));
  ASSERT_TRUE(second.reset());

  (*window)->destroy();
  // The home folder sits directly in the rig's folder, so its parent is what stop() has to remove.
  const auto root = second.home().parent_path();
  auto stopped = second.stop();
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(std::filesystem::exists(root));
  // The shared rig is untouched.
  EXPECT_TRUE(rig().tabs());
}

// Last: leaves agents and a terminal open, so the environment's tear-down ends a live editor, a
// terminal's shell (in a session of its own) and the extension host, and checks that nothing
// carrying the rig's id is left.
TEST_F(EditorRigTest, ZzLeavesAWorkingEditorForTheTearDown) {
  // GoogleTest runs a suite's tests in the order they are defined unless told to shuffle, so this
  // one must stay at the end of the suite.
  open_four_agents_and_a_terminal();
  // The "&" puts the ten-minute sleep in the background of the terminal's shell, giving the
  // tear-down a process one level below the shell to find and end.
  TD_ASSERT_RIG_STEP(
      rig().command("workbench.action.terminal.sendSequence", json::array({{{"text", "sleep 600 &\r"}}})));
  // The tear-down looks for leftover processes by this id, so an empty one would make that check
  // meaningless.
  EXPECT_FALSE(rig().id().empty());
}

}  // namespace
}  // namespace td::test
