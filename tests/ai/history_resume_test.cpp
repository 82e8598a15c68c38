// One resume against a scripted editor: the title lookup, the tabs that already show the
// conversation, Codex by address and by the agent-session picker, Claude by the extension's
// open-by-id and by a new tab with the in-page history pick, Kimi's fallbacks, the clean-up of a
// tab a failed pick leaves, and which tab the resume pins. Timings are shortened to nothing.

#include "ai/history/resume.h"

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/history/history_picker.h"
#include "ai/job_state/claude_session_records.h"
#include "ai/job_state/job_table.h"
#include "ai/shared_stores.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "support/run_on_tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using td::test::run_on_tasks;

// The editor as the resume sees it; every call is recorded in `calls`.
struct FakeEditor {
  std::mutex lock;
  std::vector<std::string> calls;
  json claude_records = json::array();
  json extra = {{"kimi", json::array()}, {"codex", json::array()}};
  std::optional<std::string> codex_lookup;
  json census = {{"ok", true}, {"groups", json::array()}};
  json focus_answer = {{"ok", true}};
  bool command_ok = true;
  bool command_opens = true;          // the agent command adds a tab "res-new" and web view "id-new"
  std::optional<std::vector<std::string>> verbs;
  std::optional<json> open_session;
  bool open_session_opens = false;    // the open-by-id adds a tab "res-byid"
  std::deque<std::optional<json>> extension_tabs;  // one per GET /tabs; empty: nothing
  json palette_pick_answer = {{"ok", false}, {"error", "no row"}};
  json palette_answer = {{"ok", false}};
  json kimi_keybinding_answer = {{"ok", false}};
  std::vector<std::string> resources{"res-a"};
  std::vector<std::string> visible{"id-a"};
  json settings = json::object();
  std::deque<std::optional<json>> picks;   // one per picker run; empty: nothing answers
  std::vector<std::string> picker_scripts;
  std::vector<std::string> probe_answers;
  std::optional<std::string> active_tab;
  std::vector<std::chrono::milliseconds> refreshes;

  void note(std::string call) {
    std::lock_guard guard(lock);
    calls.push_back(std::move(call));
  }
  bool called(const std::string& prefix) {
    std::lock_guard guard(lock);
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }

  ResumeSteps steps() {
    ResumeSteps s;
    s.note_tab_action = [this] { note("note"); };
    s.claude_records = [this]() -> boost::asio::awaitable<json> { co_return claude_records; };
    s.extra_history = [this](std::optional<std::string> id) -> boost::asio::awaitable<json> {
      codex_lookup = id;
      co_return extra;
    };
    s.census = [this](bool) -> boost::asio::awaitable<json> { co_return census; };
    s.focus = [this](std::string tid) -> boost::asio::awaitable<json> {
      note("focus " + tid);
      co_return focus_answer;
    };
    s.command = [this](std::string command, std::optional<json> args,
                       bool nowait) -> boost::asio::awaitable<std::optional<std::string>> {
      note("command " + command + (args ? " " + args->dump() : "") + (nowait ? " nowait" : ""));
      if (!command_ok) co_return std::nullopt;
      if (command_opens && command != "vscode.openWith") {
        resources.push_back("res-new");
        visible.push_back("id-new");
      }
      co_return std::string("{}");
    };
    s.verbs = [this](std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<std::vector<std::string>>> {
      co_return verbs;
    };
    s.open_session = [this](std::string sid, std::chrono::seconds) -> boost::asio::awaitable<std::optional<json>> {
      note("open-session " + sid);
      if (open_session_opens) resources.push_back("res-byid");
      co_return open_session;
    };
    s.extension_tabs = [this](std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<json>> {
      note("tabs");
      if (extension_tabs.empty()) co_return std::nullopt;
      auto next = extension_tabs.front();
      extension_tabs.pop_front();
      co_return next;
    };
    s.palette_pick = [this](std::string entry, std::string pick) -> boost::asio::awaitable<json> {
      note("palette-pick " + entry + " | " + pick);
      co_return palette_pick_answer;
    };
    s.palette = [this](std::string entry) -> boost::asio::awaitable<json> {
      note("palette " + entry);
      co_return palette_answer;
    };
    s.visible_ids = [this]() -> boost::asio::awaitable<std::vector<std::string>> { co_return visible; };
    s.tab_resources = [this]() -> boost::asio::awaitable<std::optional<std::vector<std::string>>> {
      co_return resources;
    };
    s.settings = [this] { return settings; };
    s.home_group = []() -> boost::asio::awaitable<std::int64_t> { co_return 1; };
    s.place = [this](std::string resource, std::int64_t group) -> boost::asio::awaitable<json> {
      note("place " + resource + " " + std::to_string(group));
      co_return json{{"moved", true}};
    };
    s.close_tab = [this](std::string resource) -> boost::asio::awaitable<json> {
      note("close " + resource);
      std::erase(resources, resource);
      co_return json{{"ok", true}};
    };
    s.tab_opened_since = [](std::uint64_t, std::string) { return false; };
    s.kimi_keybinding = [this]() -> boost::asio::awaitable<json> {
      note("kimi-keybinding");
      co_return kimi_keybinding_answer;
    };
    s.picker = [this](std::string js) -> boost::asio::awaitable<std::optional<json>> {
      picker_scripts.push_back(js);
      if (picks.empty()) co_return std::nullopt;
      auto next = picks.front();
      picks.pop_front();
      co_return next;
    };
    s.probe = [this](std::string) -> boost::asio::awaitable<std::vector<std::string>> {
      note("probe");
      co_return probe_answers;
    };
    s.workbench_eval = [this](std::string) -> boost::asio::awaitable<std::optional<std::string>> {
      co_return active_tab;
    };
    s.refresh = [this](std::chrono::milliseconds delay) { refreshes.push_back(delay); };
    s.now_ms = [] { return std::uint64_t{1}; };
    return s;
  }
};

// The argument the picker script was built with.
json picker_arg(const std::string& script) {
  const auto open = script.rfind(")(");
  return json::parse(script.substr(open + 2, script.size() - open - 3));
}

class HistoryResume : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_shared_stores_for_tests();
    reset_job_table_for_tests();
    reset_claude_sessions_for_tests();
    editor_.claude_records = json::array({{{"session_id", "s-1"}, {"title", "  Fix   the\nParser  "}},
                                          {{"session_id", "s-2"}, {"title", ""}, {"texts", json::array({"from text"})}}});
    editor_.extra = {{"kimi", json::array({{{"id", "k-1"}, {"title", "Kimi chat"}}})},
                     {"codex", json::array({{{"id", "c-1"}, {"title", "Codex chat"}},
                                            {{"id", kUuid}, {"title", "Codex by address"}}})}};
  }
  json resume(const std::string& kind, const std::string& sid) {
    return run_on_tasks(ai_threads_resume_impl(kind, sid));
  }

  static constexpr const char* kUuid = "0A1B2C3D-4444-4aaa-8bbb-cccccccccccc";
  FakeEditor editor_;
  base::ScopedInstall<ResumeSteps> steps_{resume_steps(), editor_.steps()};
  base::ScopedInstall<ResumeTiming> timing_{
      resume_timing(), ResumeTiming{.codex_wait = 0ms, .codex_attempts = 3, .unbound_tab = 0ms, .tab_check = 0ms, .late_check = 0ms,
                                    .settle = 0ms}};
};

TEST(HistoryNeedle, WordsLowerCasedAndCutAtFortyCharacters) {
  EXPECT_EQ(history_needle("  Fix\tthe \n\n PARSER  "), "fix the parser");
  const std::string long_title = "Ä" + std::string(50, 'b');
  const std::string needle = history_needle(long_title);
  EXPECT_EQ(needle, "ä" + std::string(39, 'b'));
}

TEST(HistoryResumeIds, CodexAddressIdsAreThirtySixHexDigitsAndDashes) {
  EXPECT_TRUE(codex_address_id("0a1b2c3d-4444-4aaa-8bbb-cccccccccccc"));
  EXPECT_TRUE(codex_address_id("0A1B2C3D-4444-4AAA-8BBB-CCCCCCCCCCCC"));
  EXPECT_FALSE(codex_address_id("0a1b2c3d-4444-4aaa-8bbb-ccccccccccc"));
  EXPECT_FALSE(codex_address_id("0a1b2c3d-4444-4aaa-8bbb-ccccccccccccc"));
  EXPECT_FALSE(codex_address_id("0a1b2c3d-4444-4aaa-8bbb-cccccccccccg"));
}

TEST_F(HistoryResume, NotOnDiskOpensNothing) {
  const json answer = resume("codex", "c-404");
  EXPECT_EQ(answer, (json{{"ok", false}, {"error", "no codex conversation on disk with id c-404"}}));
  EXPECT_EQ(editor_.codex_lookup, "c-404");  // looked up by id beyond the newest
  EXPECT_EQ(resume("claude", "nope")["error"], "no claude conversation on disk with id nope");
  EXPECT_FALSE(editor_.called("command"));
}

TEST_F(HistoryResume, AnOpenTabIsFocusedAndSeveralAreLeftAlone) {
  editor_.census = {{"groups", json::array({{{"threads", json::array({{{"tid", "g0t1"}, {"label", "Fix"}, {"sid", "s-1"}}})}}})}};
  json answer = resume("claude", "s-1");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_EQ(answer["reused_existing_tab"], true);
  EXPECT_EQ(answer["opened_tab"], false);
  EXPECT_EQ(answer["matched_on"], "fix the parser");
  EXPECT_TRUE(editor_.called("focus g0t1"));

  editor_.focus_answer = {{"ok", false}};
  EXPECT_EQ(resume("claude", "s-1")["error"], "this conversation is already open, but its tab could not be focused");

  editor_.calls.clear();
  editor_.census["groups"][0]["threads"][0]["sid_contested"] = json::array({"g0t2"});
  answer = resume("claude", "s-1");
  EXPECT_EQ(answer["contested"], true);
  EXPECT_EQ(answer["tabs"], json::array({{{"label", "Fix"}, {"tid", "g0t1"}}}));
  EXPECT_FALSE(editor_.called("focus"));
  EXPECT_FALSE(editor_.called("command"));
}

TEST_F(HistoryResume, CodexByAddressIsProvedByTheExtensionsTabList) {
  editor_.extension_tabs = {std::nullopt,
                            json{{"tabs", json::array({{{"resource", "x"}}})}},
                            json{{"tabs", json::array({{{"resource", std::string("a/local/") + kUuid}, {"label", "Codex"}}})}}};
  const json answer = resume("codex", kUuid);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["via"], "openai-codex://route/local (by conversation id)");
  EXPECT_EQ(answer["tab_label"], "Codex");
  EXPECT_TRUE(editor_.called(std::string("command vscode.openWith [{\"__uri\":\"openai-codex://route/local/") + kUuid));
  EXPECT_EQ(editor_.refreshes, (std::vector<std::chrono::milliseconds>{1500ms}));
  EXPECT_FALSE(editor_.called("palette"));
}

TEST_F(HistoryResume, CodexFallsBackToTheAgentSessionPicker) {
  // No proof after the attempts, then a short id goes straight to the palette.
  json answer = resume("codex", kUuid);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "no row");
  EXPECT_TRUE(editor_.called("palette-pick Chat Agent Sessions: Open Agent Session | codex by address"));
  editor_.calls.clear();
  editor_.palette_pick_answer = {{"ok", true}, {"picked_row", "Codex chat"}, {"top_row", "Codex chat"}};
  editor_.palette_answer = {{"ok", true}};
  answer = resume("codex", "c-1");
  EXPECT_FALSE(editor_.called("command"));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["pinned"], true);
  EXPECT_EQ(answer["clicked"], "Codex chat");
  EXPECT_TRUE(answer["error"].is_null());
  EXPECT_TRUE(editor_.called("palette View: Keep Editor"));
}

TEST_F(HistoryResume, ClaudeOpenByIdBoundPlacesTheTabAndSkipsThePicker) {
  editor_.verbs = std::vector<std::string>{"exec", "claude.open-session"};
  editor_.open_session = json{{"bound", true}};
  editor_.open_session_opens = true;
  editor_.active_tab = R"({"res":"res-byid","label":"Fix the parser"})";
  const json answer = resume("claude", "s-1");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["via"], "open-by-id");
  EXPECT_EQ(answer["opened_tab"], true);
  EXPECT_EQ(answer["reused_existing_tab"], false);
  EXPECT_TRUE(editor_.called("place res-byid 1"));
  EXPECT_FALSE(editor_.called("command"));
  EXPECT_TRUE(editor_.picker_scripts.empty());
  EXPECT_EQ(answer["sid_pinned_to_tab"], "res-byid");
  EXPECT_EQ(ai_threads_resumed_tab("res-byid")->sid, "s-1");
}

TEST_F(HistoryResume, ClaudeUnboundClosesItsTabThenPicksInTheNewTab) {
  editor_.verbs = std::vector<std::string>{"claude.open-session"};
  editor_.open_session = json{{"bound", false}, {"why", "unknown"}};
  editor_.open_session_opens = true;
  editor_.picks = {json{{"ok", true}, {"clicked", "fix the parser"}}};
  const json answer = resume("claude", "s-1");
  EXPECT_TRUE(editor_.called("close res-byid"));
  EXPECT_TRUE(editor_.called("command claude-vscode.newConversation"));
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["open_by_id"]["why"], "unknown");
  EXPECT_EQ(answer["opened_tab"], true);
  EXPECT_EQ(answer["reused_existing_tab"], false);
  EXPECT_EQ(answer["sid_pinned_to_tab"], "res-new");
  ASSERT_EQ(editor_.picker_scripts.size(), 1u);
  EXPECT_EQ(picker_arg(editor_.picker_scripts[0]),
            (json{{"focusOnly", true}, {"ids", json::array({"id-new"})}, {"needle", "fix the parser"}, {"which", "claude"}}));
  EXPECT_EQ(editor_.refreshes, (std::vector<std::chrono::milliseconds>{2500ms}));
}

TEST_F(HistoryResume, WithoutTheVerbNoOpenSessionIsPosted) {
  editor_.verbs = std::vector<std::string>{"exec"};
  editor_.picks = {json{{"ok", true}}};
  (void)resume("claude", "s-2");
  EXPECT_FALSE(editor_.called("open-session"));
  EXPECT_EQ(picker_arg(editor_.picker_scripts[0])["needle"], "from text");
}

TEST_F(HistoryResume, AFailedPickClosesTheNewTabAndSaysTheListNoLongerOffersIt) {
  editor_.picks = {json{{"ok", false}, {"error", "conversation not found in the claude history list"}},
                   json{{"ok", false}, {"error", "conversation not found in the claude history list"}, {"sample", json::array({"a"})}}};
  const json answer = resume("claude", "s-1");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["opened_tab"], false);
  EXPECT_EQ(answer["empty_tab_closed"], true);
  EXPECT_EQ(answer["sample"], json::array({"a"}));
  EXPECT_EQ(answer["error"],
            "claude still has this conversation on disk, but its own history list no longer offers it, so it cannot be "
            "reopened from here");
  // The second run is bound to the new tab too, without the focus rule.
  EXPECT_EQ(picker_arg(editor_.picker_scripts[1])["ids"], json::array({"id-new"}));
  EXPECT_EQ(picker_arg(editor_.picker_scripts[1])["focusOnly"], false);
  EXPECT_TRUE(editor_.refreshes.empty());
}

TEST_F(HistoryResume, WithoutANewTabThePickActsInOnePanelOnly) {
  editor_.command_opens = false;
  // Two panels could take the pick: none is changed.
  editor_.probe_answers = {R"({"probe":true,"id":"id-a"})", "", R"({"probe":true,"id":"id-b"})"};
  json answer = resume("claude", "s-1");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"], "more than one claude panel could take the history pick, so none was changed");
  EXPECT_TRUE(editor_.picker_scripts.empty());
  EXPECT_FALSE(editor_.called("close"));

  // None: not reachable.
  editor_.probe_answers = {""};
  answer = resume("kimi", "k-1");
  EXPECT_EQ(answer["error"],
            "the history picker was not reachable in any Claude webview (no tab answered, and open-by-id did not confirm)");
  EXPECT_TRUE(editor_.called("kimi-keybinding"));
  EXPECT_TRUE(editor_.called("palette Kimi Code: Open in New Tab"));

  // One: the pick is bound to its web view; the active tab is pinned only when its label begins the title.
  editor_.probe_answers = {R"({"probe":true,"id":"id-a"})", R"({"probe":true,"id":"id-a"})"};
  editor_.picks = {json{{"ok", true}}};
  editor_.active_tab = R"({"res":"res-a","label":"Kimi ch…"})";
  answer = resume("kimi", "k-1");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["reused_existing_tab"], true);
  EXPECT_EQ(answer["opened_tab"], false);
  EXPECT_EQ(picker_arg(editor_.picker_scripts.back())["ids"], json::array({"id-a"}));
  EXPECT_EQ(answer["sid_pinned_to_tab"], "res-a");

  editor_.picks = {json{{"ok", true}}};
  editor_.active_tab = R"({"res":"res-a","label":"Another chat"})";
  editor_.resources.push_back("res-user-opened");  // appeared meanwhile, not this resume's
  answer = resume("kimi", "k-1");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_FALSE(answer.contains("sid_pinned_to_tab"));
}

TEST_F(HistoryResume, KeepOffMovesNothing) {
  editor_.settings = {{"keep_new_threads_in_group", false}};
  editor_.picks = {json{{"ok", true}}};
  EXPECT_EQ(resume("claude", "s-1")["ok"], true);
  EXPECT_FALSE(editor_.called("place"));
}

}  // namespace
}  // namespace td::ai
