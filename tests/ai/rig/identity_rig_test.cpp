// Which conversation each AI tab holds, against the editor rig: the agents' stand-ins keep their
// conversations on disk as the agents do (Claude's transcripts, session files and roster, Kimi's
// session index), and the engine reads them through the editor extension's exec, as in the
// workspace.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/census/page_listeners.h"
#include "ai/labels/label_routes.h"
#include "ai/sessions/claude_sessions.h"
#include "ai/sessions/codex_keybinding.h"
#include "ai/sessions/kimi_sessions.h"
#include "ai/sessions/mention_roster.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "control/dispatch_harness.h"
#include "net/loopback_test_support.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "support/fresh_session_caches.h"
#include "support/fresh_stores.h"
#include "support/installed_frame_bus.h"
#include "support/slot_census.h"
#include "ai/installed_session_scripts.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[maybe_unused]] const bool kIdentityRigRegistered = (EditorRig::shared(), true);

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class IdentityRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();  // a private APPDATA for the stores, and the log file
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    for (const char* name : {"ai-threads-names.json", "ai-threads-tags.json"}) fs::remove(base::dirs_path(name));
    td::test::fresh_disk_sessions();
    td::test::fresh_kimi_sids();
    td::test::fresh_mention_roster();
    td::test::fresh_codex_keybinding_seed();
    td::test::fresh_thread_cache();
  }
  void TearDown() override { td::test::fresh_codex_keybinding_seed(); }
  static EditorRig& rig() { return EditorRig::shared(); }

  // Runs a task to its end, the main loop turning meanwhile (the census evaluates in web views).
  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    return test::run_on_rig(rig(), std::move(task));
  }
  static json census() { return run(td::test::slot_census({.intent = true})); }
  // Censuses until one satisfies the test (chat pages take a moment to come up); the last one.
  static json census_until(const std::function<bool(const json&)>& good) {
    json last;
    rig().wait_until(
        [&] {
          last = census();
          return last.value("ok", false) && good(last);
        },
        60s);
    return last;
  }
  // A text member ("" when absent or not a text).
  static std::string text_of(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
  }
  // A row of a census record (null when there is none).
  static json row(const json& record, int group, std::size_t index) {
    if (!record.is_object() || !record.contains("groups") || !record["groups"].is_array()) return json();
    const json& groups = record["groups"];
    if (groups.size() <= static_cast<std::size_t>(group) || !groups[group].contains("threads")) return json();
    const json& threads = groups[group]["threads"];
    return threads.is_array() && threads.size() > index ? threads[index] : json();
  }

  // Types the prompt into the composer of the chat page titled `title` and sends it; waits until
  // the agent's extension took it.
  static void submit(const std::string& agent, const std::string& title, const std::string& prompt) {
    const std::size_t before = rig().state_log(agent + "-sent.jsonl").size();
    const json args{{"title", title}, {"prompt", prompt}};
    const std::string script = "(function (a) {\n"
                               "  if (document.title !== a.title) return '';\n"
                               "  var box = document.querySelector('[data-rig-composer]');\n"
                               "  var send = document.querySelector('[data-rig-send]');\n"
                               "  if (!box || !send) return '';\n"
                               "  if (box.value !== undefined) box.value = a.prompt; else box.innerText = a.prompt;\n"
                               "  send.click();\n"
                               "  return 'sent';\n"
                               "})(" + args.dump() + ")";
    bool sent = false;
    ASSERT_TRUE(rig().wait_until(
        [&] {
          if (!sent) {
            for (const auto& frame : rig().eval_all_frames(script)) sent = sent || frame.value == "sent";
          }
          return sent && rig().state_log(agent + "-sent.jsonl").size() > before;
        },
        30s))
        << "no " << agent << " page titled '" << title << "' took the prompt";
  }

  // Real input in the rig's window (focused first), as a user gives it: xdotool with the action's
  // arguments, "%w" standing for the window.
  static bool type_text(const std::string& text) { return xdotool({"type", "--delay", "40", text}); }
  static bool click_at(int x, int y) {
    return xdotool({"mousemove", "--window", "%w", std::to_string(x), std::to_string(y), "click", "1"});
  }
  static bool xdotool(std::vector<std::string> action) {
    base::ChildLaunch find{.argv = {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(::getpid())}};
    auto found = base::run(find, 10s);
    if (!found || !found->success()) return false;
    std::istringstream lines(found->out);
    std::string window;
    std::getline(lines, window);
    if (window.empty()) return false;
    base::ChildLaunch focus{.argv = {"xdotool", "windowfocus", "--sync", window}};
    (void)base::run(focus, 10s);
    base::ChildLaunch act{.argv = {"xdotool"}};
    for (auto& word : action) act.argv.push_back(word == "%w" ? window : word);
    // The page takes the input while the main loop turns.
    auto future = std::async(std::launch::async, [act] { return base::run(act, 30s); });
    rig().wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 40s);
    auto done = future.get();
    return done && done->success();
  }

  // The records waiting in the page queue of the workbench, or of every frame; the queues are
  // emptied.
  static json take_events(bool frames) {
    const std::string script =
        "(function () { var q = window.__tdAiEvents || []; window.__tdAiEvents = []; return JSON.stringify(q); })()";
    json all = json::array();
    std::vector<std::string> answers;
    if (frames) {
      for (const auto& frame : rig().eval_all_frames(script)) answers.push_back(frame.value);
    } else if (auto text = rig().eval_workbench(script)) {
      answers.push_back(*text);
    }
    for (const auto& text : answers) {
      const json records = json::parse(text, nullptr, false);
      if (records.is_array()) all.insert(all.end(), records.begin(), records.end());
    }
    return all;
  }
  static std::vector<json> of_kind(const json& records, const std::string& kind) {
    std::vector<json> out;
    for (const auto& r : records) {
      if (text_of(r, "event") == kind) out.push_back(r);
    }
    return out;
  }
  static void pump_for(std::chrono::milliseconds span) {
    rig().wait_until([] { return false; }, span);
  }

  // A control route over real HTTP, the main loop turning while it runs (routes evaluate in the
  // rig's web view).
  static test::Reply post_route(test::DispatchHarness& harness, std::string path, const json& body) {
    return test::send_on_rig(rig(), harness, "POST", path, body.dump());
  }

  // The editor extension's /ai/panels entries.
  static json panels() {
    auto answer = rig().extension_http("GET", "/ai/panels");
    if (!answer) return json::array();
    const json doc = json::parse(answer->second, nullptr, false);
    return doc.is_object() && doc.contains("panels") && doc["panels"].is_array() ? doc["panels"] : json::array();
  }
  // The session the first open agent panel shows ("" when none).
  static std::string first_session() {
    const json shown = panels();
    return shown.empty() ? std::string() : text_of(shown[0], "session");
  }
};

// ---- what the engine reads of the agents' files ----

TEST_F(IdentityRigTest, AClaudePromptLeavesTheConversationTheSessionScanReads) {
  rig().set_agent_state("claude", {{"title", "Fix login"}, {"ai_title", "Fix login page"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  submit("claude", "Fix login", "the login page rejects good passwords");
  const json sessions = panels();
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  const std::string sid = text_of(sessions[0], "session");
  ASSERT_FALSE(sid.empty()) << sessions.dump();

  const ConversationRecords records = run(ai_threads_disk_sessions_raw(SessionScriptRunner{}));
  ASSERT_EQ(records.size(), 1u) << records.dump();
  const auto& record = records[0];
  EXPECT_EQ(record["session_id"], sid);
  EXPECT_EQ(record["title"], "Fix login page");
  EXPECT_EQ(record["ai_title"], "Fix login page");
  EXPECT_TRUE(record["pid"].is_number_integer()) << "the conversation's process is alive: " << record.dump();
  EXPECT_EQ(record["texts"], json::array({"the login page rejects good passwords", "Done."}));
  EXPECT_EQ(record["last_type"], "assistant");
  EXPECT_GT(record["born"].get<std::int64_t>(), 0);

  // Closing the panel ends the conversation's process: the scan no longer sees it running.
  TD_ASSERT_RIG_STEP(rig().command("workbench.action.closeAllEditors"));
  ConversationRecords after;
  EXPECT_TRUE(rig().wait_until(
      [&] {
        after = run(ai_threads_disk_sessions_raw(SessionScriptRunner{}));
        return after.size() == 1 && after[0]["pid"].is_null();
      },
      20s))
      << after.dump();
}

// Whom the panel step asks: the process's extension, as the rig serves it.
KimiPanelReach process_panels() {
  const ExtensionClient extension = process_extension_client();
  return {.port = extension.port, .peers = extension.peers};
}

TEST_F(IdentityRigTest, AKimiTabIsFoundByItsPanelAndThenByTheSessionIndex) {
  rig().set_agent_state("kimi", {{"title", "Refactor the parser"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  submit("kimi", "Refactor the parser", "Refactor the parser into small modules");
  const json shown = panels();
  ASSERT_EQ(shown.size(), 1u) << shown.dump();
  const std::string sid = text_of(shown[0], "session");
  ASSERT_FALSE(sid.empty()) << shown.dump();

  EXPECT_EQ(run(ai_threads_kimi_sid_for(testing::installed_session_scripts(), process_panels(), "Refactor the parser")), (KimiSid{sid, std::string(kKimiFromPanel)}));
  // Without the extension's panel list, Kimi's own index on disk names the session by its prompt.
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/ai/panels"}, {"status", 503}}));
  EXPECT_EQ(run(ai_threads_kimi_sid_for(testing::installed_session_scripts(), process_panels(), "Refactor the parser")), (KimiSid{sid, std::string(kKimiFromPrompt)}));
  EXPECT_EQ(run(ai_threads_kimi_sid_for(testing::installed_session_scripts(), process_panels(), "Something else")), std::nullopt);
}

// ---- binding and de-duplication in the census ----

TEST_F(IdentityRigTest, TwoClaudeTabsWithOneConversationLeaveItToTheFirst) {
  rig().set_agent_state("claude", {{"title", "Fix login"}, {"ai_title", "Fix login page"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  submit("claude", "Fix login", "make the login page accept good passwords");
  const std::string sid = first_session();
  ASSERT_FALSE(sid.empty());
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));  // a second tab of the same title, no conversation of its own

  // The second tab opens as a bare "Claude Code" tab and takes the conversation's title only once its
  // panel has loaded; only then do the two tabs contest the one conversation.
  json record = census_until([](const json& r) {
    return text_of(row(r, 0, 1), "label") == "Fix login" && !text_of(row(r, 0, 0), "sid").empty();
  });
  json first = row(record, 0, 0);
  json second = row(record, 0, 1);
  EXPECT_EQ(first["sid"], sid) << record.dump();
  EXPECT_EQ(first["sid_contested"], json::array({"Fix login", "Fix login"})) << first.dump();
  EXPECT_EQ(first["label_full"], "Fix login page");
  EXPECT_EQ(second["sid"], "") << second.dump();
  EXPECT_FALSE(second.contains("rename_key")) << second.dump();

  const std::string line =
      "[ai-threads] sid dedupe: 'Fix login' claimed " + sid + " which another tab owns, clearing (logged once per boot)";
  EXPECT_EQ(count_of(test::log_text(), line), 1u) << test::log_text();
  json again = census();
  EXPECT_EQ(row(again, 0, 1)["sid"], "");
  EXPECT_EQ(count_of(test::log_text(), line), 1u) << "logged once per run";
}

TEST_F(IdentityRigTest, ACodexTabHoldsTheConversationItsAddressOrItsPageNames) {
  const std::string id = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a5c";
  const std::string shown = "0199a0b2-0c3d-7e4f-8a9b-0c1d2e3f4a5d";
  TD_ASSERT_RIG_STEP(rig().focus_group(0));
  TD_ASSERT_RIG_STEP(rig().command("vscode.openWith", json::array({{{"__uri", "openai-codex://route/" + id}},
                                                           "chatgpt.conversationEditor", {{"preview", false}}})));
  // The editor makes a chat page's group the active one once the page has loaded: wait for that
  // before another group is chosen, or a slow load pulls the next tab back into group 0.
  const std::string page_shows_id =
      "String(!!document.querySelector('[data-above-composer-conversation-id=\"" + id + "\"]'))";
  ASSERT_TRUE(rig().wait_until(
      [&] {
        const auto frames = rig().eval_all_frames(page_shows_id);
        return std::ranges::any_of(frames, [](const auto& f) { return f.value == "true"; });
      },
      30s));
  // A new conversation in the second group: only its page knows the id.
  rig().set_agent_state("codex", {{"panels", {{"2", {{"conversation", shown}}}}}});
  const auto opened = rig().open_agent("codex", 1);
  ASSERT_TRUE(opened) << opened.error();

  json record = census_until([](const json& r) {
    return !text_of(row(r, 0, 0), "sid").empty() && !text_of(row(r, 1, 0), "sid").empty();
  });
  EXPECT_EQ(row(record, 0, 0)["type"], "codex");
  EXPECT_EQ(row(record, 0, 0)["res_sid"], id) << record.dump();
  EXPECT_EQ(row(record, 0, 0)["sid"], id);
  EXPECT_FALSE(row(record, 0, 0).contains("sid_source"));
  EXPECT_EQ(row(record, 1, 0)["res"], "new");
  EXPECT_EQ(row(record, 1, 0)["sid"], shown) << record.dump();
  EXPECT_EQ(row(record, 1, 0)["sid_source"], "codex conversation id");
  EXPECT_EQ(row(record, 1, 0)["working"], json({{"state", "idle"}, {"ms_in_state", nullptr}, {"source", "ui"}}));
}

TEST_F(IdentityRigTest, AKimiRowTakesItsSessionByPanelAndByIndex) {
  rig().set_agent_state("kimi", {{"title", "Refactor the parser"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  submit("kimi", "Refactor the parser", "Refactor the parser into small modules");
  const std::string sid = first_session();
  ASSERT_FALSE(sid.empty());

  // Kimi is asked only once some Kimi thread carries a name of its own.
  const json unnamed = census_until([](const json& r) { return text_of(row(r, 0, 0), "label") == "Refactor the parser"; });
  EXPECT_FALSE(row(unnamed, 0, 0).contains("sid")) << unnamed.dump();
  ASSERT_TRUE(ai_threads_name_set("kimi:an-earlier-session", "Earlier").written);

  const auto has_sid = [](const json& r) { return !text_of(row(r, 0, 0), "sid").empty(); };
  json by_panel = census_until(has_sid);
  EXPECT_EQ(row(by_panel, 0, 0)["sid"], sid) << by_panel.dump();
  EXPECT_EQ(row(by_panel, 0, 0)["sid_source"], "kimi session matched on disk");

  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/ai/panels"}, {"status", 503}}));
  td::test::fresh_kimi_sids();
  json by_index = census_until(has_sid);
  EXPECT_EQ(row(by_index, 0, 0)["sid"], sid) << "Kimi's index names it: " << by_index.dump();
}

// ---- labels ----

TEST_F(IdentityRigTest, AStagedLabelAttachesOnceItsTabHasAConversation) {
  td::test::fresh_staged_labels();
  rig().set_agent_state("claude", {{"title", "Fix login"}, {"ai_title", "Fix login page"}, {"agent_name", "ada"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  const json before = census_until([](const json& r) { return !row(r, 0, 0).is_null(); });
  const std::string res = text_of(row(before, 0, 0), "res");
  ASSERT_FALSE(res.empty()) << before.dump();
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  staged_label_stage({"7f0c1a52-5a8e-4f57-9d0e-2f3b6a1c9e01", "claude", "Login work", {"ui"}, res, now_ms});

  submit("claude", "Fix login", "make the login page accept good passwords");
  const std::string key = "claude:" + first_session();
  json after = census_until([&](const json&) { return staged_labels().empty(); });
  EXPECT_TRUE(staged_labels().empty()) << after.dump();
  EXPECT_EQ(ai_threads_names()[key], "Login work");
  EXPECT_EQ(ai_threads_tags()[key], json::array({"ui"}));
  td::test::fresh_mention_roster();  // the census before the prompt kept the roster of that moment for 30 s
  after = census();
  EXPECT_EQ(row(after, 0, 0)["label"], "Login work") << after.dump();
  EXPECT_EQ(row(after, 0, 0)["tags"], json::array({"ui"}));
  EXPECT_EQ(row(after, 0, 0)["mention"], "@ada") << "the daemon's roster names the live agent";
  td::test::fresh_staged_labels();
}

// ---- in-page events ----

TEST_F(IdentityRigTest, MovingATabReportsItClosedOpenedAndOneSnapshot) {
  rig().set_agent_state("kimi", {{"title", "Refactor the parser"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  ASSERT_TRUE(rig().wait_until(
      [] {
        ai_threads_attach_listeners(*td::test::frame_bus_slot().get());  // as each census does, until it took
        pump_for(200ms);
        return rig().eval_workbench("String(window.__tdAiTabWatch === true)").value_or("") == "true";
      },
      30s));
  pump_for(300ms);  // the snapshot of the attach goes out first
  (void)take_events(false);

  TD_ASSERT_RIG_STEP(rig().command("workbench.action.moveEditorToRightGroup"));
  json records = json::array();
  rig().wait_until(
      [&] {
        const json more = take_events(false);
        records.insert(records.end(), more.begin(), more.end());
        return !of_kind(records, "tabs_snapshot").empty();
      },
      10s);
  pump_for(500ms);  // anything the move still sends
  const json late = take_events(false);
  records.insert(records.end(), late.begin(), late.end());

  const auto closed = of_kind(records, "tab_closed");
  const auto opened = of_kind(records, "tab_opened");
  const auto snapshots = of_kind(records, "tabs_snapshot");
  const auto labelled = [](const std::vector<json>& list) {
    return std::ranges::any_of(list, [](const json& r) { return text_of(r, "label") == "Refactor the parser"; });
  };
  EXPECT_TRUE(labelled(closed)) << records.dump();
  EXPECT_TRUE(labelled(opened)) << records.dump();
  ASSERT_EQ(snapshots.size(), 1u) << "one snapshot for the whole move: " << records.dump();
  const json groups = snapshots[0]["groups"];
  ASSERT_EQ(groups.size(), 2u) << snapshots[0].dump();
  EXPECT_EQ(groups[1]["tabs"], json::array({{{"i", 0}, {"label", "Refactor the parser"}, {"active", true}}}));
  EXPECT_EQ(groups[1]["focused"], true);
}

TEST_F(IdentityRigTest, TypingInAChatComposerReportsTheDraft) {
  rig().set_agent_state("claude", {{"title", "Fix login"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  // Each census attaches again what is missing (the chat page draws its chat box a moment after
  // it loads): so does this loop.
  const std::string installed = "String(window.__tdAiWatch === true && !!document.querySelector('[data-rig-composer]'))";
  ASSERT_TRUE(rig().wait_until(
      [&] {
        ai_threads_attach_listeners(*td::test::frame_bus_slot().get());
        pump_for(200ms);
        const auto frames = rig().eval_all_frames(installed);
        return std::ranges::any_of(frames, [](const auto& f) { return f.value == "true"; });
      },
      30s));
  (void)take_events(true);

  // Where the composer lies in the window: its chat web view's place in the workbench plus its
  // place in the chat page.
  const auto overlay = rig().eval_workbench(
      "(function () { var o = Array.prototype.filter.call(document.querySelectorAll('.webview-overlay-content, "
      "iframe[name]'), function (e) { var r = e.getBoundingClientRect(); return r.width > 20 && r.height > 20; })[0];"
      " if (!o) return ''; var r = o.getBoundingClientRect(); return JSON.stringify({x: r.left, y: r.top}); })()");
  ASSERT_TRUE(overlay && !overlay->empty()) << overlay.value_or(overlay.error());
  json inner;
  for (const auto& frame : rig().eval_all_frames(
           "(function () { var b = document.querySelector('[data-rig-composer]'); if (!b) return ''; var r = "
           "b.getBoundingClientRect(); return JSON.stringify({x: r.left + r.width / 2, y: r.top + r.height / 2}); })()")) {
    if (!frame.value.empty()) inner = json::parse(frame.value, nullptr, false);
  }
  ASSERT_TRUE(inner.is_object());
  const json outer = json::parse(*overlay);
  // On a loaded machine a click can come before the page is ready for it and the keys land a
  // while after xdotool returns: while nothing at all arrived, click and type again.
  std::string typed;
  for (int attempt = 0; attempt < 3 && typed.empty(); ++attempt) {
    ASSERT_TRUE(click_at(static_cast<int>(outer["x"].get<double>() + inner["x"].get<double>()),
                         static_cast<int>(outer["y"].get<double>() + inner["y"].get<double>())));
    ASSERT_TRUE(type_text("hello from the rig"));
    rig().wait_until(
        [&] {
          typed.clear();
          for (const auto& frame : rig().eval_all_frames("(function () { var b = "
                                                         "document.querySelector('[data-rig-composer]'); return b ? "
                                                         "b.innerText : ''; })()")) {
            typed += frame.value;
          }
          return typed == "hello from the rig";
        },
        10s);
  }
  EXPECT_EQ(typed, "hello from the rig") << "the keys reached the composer";

  json drafts = json::array();
  rig().wait_until(
      [&] {
        for (const auto& r : of_kind(take_events(true), "composer_draft")) drafts.push_back(r);
        return !drafts.empty();
      },
      10s);
  pump_for(1500ms);  // a second report would come within the debounce
  for (const auto& r : of_kind(take_events(true), "composer_draft")) drafts.push_back(r);
  ASSERT_EQ(drafts.size(), 1u) << "one report after typing stops: " << drafts.dump();
  EXPECT_EQ(drafts[0]["draft"], "hello from the rig");
  EXPECT_EQ(drafts[0]["title"], "Fix login");
  EXPECT_FALSE(text_of(drafts[0], "webview_id").empty());
}

// ---- the Codex chord ----

TEST_F(IdentityRigTest, TheCodexChordJoinsTheUsersKeybindings) {
  const std::string seeded = "[ai-threads] codex keybinding seed: ok (ctrl+alt+shift+f7 -> chatgpt.newCodexPanel)";
  const std::size_t logged = count_of(test::log_text(), seeded);
  const fs::path file = rig().user_dir() / "keybindings.json";
  {
    std::ofstream out(file);
    out << "[\n  {\"key\": \"ctrl+alt+shift+f8\", \"command\": \"workbench.action.splitEditor\"}, // mine\n"
           "  {\"key\": \"ctrl+k ctrl+w\", \"command\": \"workbench.action.closeAllEditors\"},\n]\n";
  }
  CodexKeybindingTiming timing;
  timing.settle = 0ms;
  td::test::fresh_codex_keybinding_seed();  // a census of an earlier test seeds the chord in a task of its own
  EXPECT_TRUE(run(ai_threads_ensure_codex_keybinding(base::system_clock(), SessionScriptRunner{}, timing)));
  EXPECT_EQ(json::parse(read_text(file), nullptr, false),
            json::parse(R"([{"key": "ctrl+alt+shift+f8", "command": "workbench.action.splitEditor"},
                            {"key": "ctrl+k ctrl+w", "command": "workbench.action.closeAllEditors"},
                            {"key": "ctrl+alt+shift+f7", "command": "chatgpt.newCodexPanel"}])"))
      << read_text(file);
  EXPECT_EQ(count_of(test::log_text(), seeded), logged + 1) << test::log_text();
}

// ---- rename ----

TEST_F(IdentityRigTest, RenamingAKimiTabRetitlesItsPanel) {
  WikiAccess wiki({});
  LabelRoutes routes(
      {.clock = base::system_clock(), .wiki = wiki, .frames = test::installed_frame_bus(), .extension = process_extension_client(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .scripts = td::ai::testing::installed_session_scripts()},
      {.readback = 300ms});
  install_label_routes(routes);
  test::DispatchHarness harness;

  rig().set_agent_state("kimi", {{"title", "Refactor the parser"}});
  TD_ASSERT_RIG_STEP(rig().open_agent("kimi", 0));
  submit("kimi", "Refactor the parser", "Refactor the parser into small modules");
  census_until([](const json& r) { return text_of(row(r, 0, 0), "label") == "Refactor the parser"; });

  const test::Reply reply = post_route(harness, "/ai-threads/rename", {{"tid", "g0t0"}, {"name", " Parser work "}});
  json answer = reply.json();
  EXPECT_EQ(answer["ok"], true) << reply.body;
  EXPECT_EQ(answer["key"], "kimi:" + first_session()) << reply.body;
  json tab;
  EXPECT_TRUE(rig().wait_until(
      [&] {
        auto tabs = rig().tabs();
        tab = tabs && !tabs->empty() ? tabs->front() : json();
        return text_of(tab, "label") == "Parser work";
      },
      10s))
      << tab.dump();
}

TEST_F(IdentityRigTest, RenamingATerminalBringsItToTheFrontAndRetitlesOnlyIt) {
  WikiAccess wiki({});
  LabelRoutes routes(
      {.clock = base::system_clock(), .wiki = wiki, .frames = test::installed_frame_bus(), .extension = process_extension_client(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .scripts = td::ai::testing::installed_session_scripts()});
  install_label_routes(routes);
  test::DispatchHarness harness;

  TD_ASSERT_RIG_STEP(rig().open_terminal("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_terminal("codex", 0));  // in front: a blind rename would hit this one
  const json record = census_until([](const json& r) {
    return row(r, 0, 0).value("tui", false) && row(r, 0, 1).value("tui", false);
  });
  const json first = row(record, 0, 0);
  ASSERT_EQ(first.value("tui", false), true) << record.dump();
  // The route finds the row in the cached tree first: a refresh the previous test's rename left
  // running may have cached the editor as it was then.
  ai_threads_cache_put(td::ai::process_thread_cache(), record, base::system_clock());

  const test::Reply reply = post_route(harness, "/ai-threads/rename", {{"tid", first["tid"]}, {"name", " build logs "}});
  const json answer = reply.json();
  EXPECT_EQ(answer["ok"], true) << reply.body;
  EXPECT_EQ(answer["renamed"], "terminal") << reply.body;
  EXPECT_EQ(answer["name"], "build logs") << reply.body;
  EXPECT_EQ(answer["_hints"]["note"],
            "Terminal tabs are named by VS Code, so this renamed the terminal itself rather than storing a thread name.");
  std::vector<std::string> labels;
  EXPECT_TRUE(rig().wait_until(
      [&] {
        labels.clear();
        auto tabs = rig().tabs();
        for (const json& tab : tabs ? *tabs : json::array()) {
          if (text_of(tab, "kind") == "terminal") labels.push_back(text_of(tab, "label"));
        }
        std::ranges::sort(labels);
        return labels == std::vector<std::string>{"build logs", "codex"};
      },
      10s))
      << json(labels).dump();
  // VS Code holds a terminal's name: nothing is stored for it.
  EXPECT_EQ(harness.get("/ai-threads/names").json()["names"], json::object());
}

}  // namespace
}  // namespace td::ai
