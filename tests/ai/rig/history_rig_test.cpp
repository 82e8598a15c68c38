// Resume and history against the editor rig: a Kimi and a Claude conversation reopened through
// their own history lists in a new tab, Claude's open-by-id bound and unbound, a Codex
// conversation by its address, two Claude panels that could both take the pick (neither changes),
// and the history of the rig's workspace. Figures (ms) go to the log as "[history-rig] ...".

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/history/history.h"
#include "support/job_tables.h"
#include "ai/history/history_listing.h"
#include "ai/history/resume.h"
#include "ai/sessions/claude_sessions.h"
#include "base/log.h"
#include "net/loopback_test_support.h"
#include "rig/codex_threads_on_disk.h"
#include "rig/editor_rig.h"
#include "rig/rig_calls.h"
#include "webview/webview_test_support.h"
#include "support/fresh_session_caches.h"
#include "ai/no_verdicts.h"
#include "support/slot_census.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::EditorRig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reading this constant is not the point: its initialiser calls EditorRig::shared() while the
// program's statics are set up, and the comma operator drops the returned reference and keeps
// true.
[[maybe_unused]] const bool kHistoryRigRegistered = (EditorRig::shared(), true);

// The same id names the transcript file on disk and is passed to the resume, so a test that
// changes one must change the other.
constexpr const char* kClaudeSid = "5f0c1d2e-1111-4222-8333-444455556666";
constexpr const char* kCodexId = "0a1b2c3d-4444-4aaa-8bbb-cccccccccccc";

class HistoryRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    // The tests reuse ids such as k-1 and kClaudeSid with newly written files, so sessions and
    // reports remembered from an earlier test are dropped first.
    td::test::fresh_disk_sessions();
    td::test::fresh_history_report();
    // With the empty mode a Claude resume goes through the history list; a test that wants
    // open-by-id sets "bound" or "unbound" itself afterwards.
    open_session_mode("");
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  // The test's own prompt jobs, the ones its delivery opens and moves.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // The program's owners with their own waits, on the machine's clock.
  // What the roads type through: the fixture's own, on the machine's clock.
  Delivery machine_delivery_{{.clock = base::system_clock(), .frames = test::host_frame_bus(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .jobs = jobs_, .scripts = td::ai::SessionScriptRunner{}, .thread_cache = td::ai::process_thread_cache(), .extension = td::ai::process_extension_client(), .signed_in = td::ai::testing::no_signed_in_ais(), .sid_aliases = td::ai::process_sid_aliases(), .disk_sessions = td::ai::process_disk_sessions(), .wake = td::workspace::process_editor_wake()}};
  // Members are built in declaration order and each owner is handed the one before it: jobs_ goes
  // into machine_delivery_, that into threads_, and threads_ into history_. Reordering them would
  // pass on an object that is not yet constructed.
  NewThreads threads_{{.clock = base::system_clock(), .census = td::test::slot_census_run(), .delivery = machine_delivery_, .codex_seeded = td::ai::process_codex_keybinding_seeded(), .resume = td::ai::testing::no_resume(), .mirror = td::ai::process_tabs_mirror(), .refresh = td::test::slot_census_refresh()}};
  History history_{{.threads = threads_, .clock = base::system_clock(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh()}};

  // Replaces a file that already exists. The stream is a temporary, so the text is flushed and the
  // file closed before the helper returns and a resume can read it.
  static void put(const std::string& relative, const std::string& text) {
    const fs::path path = rig().home() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Writes two JSON lines, a user message and an ai-title row. For "Fix the parser" the message
  // reads "please Fix the parser", so the prompt and the title stay distinguishable; the agent's
  // history list must offer the bare title.
  static void claude_transcript(const std::string& sid, const std::string& title) {
    put(".claude/projects/-home-velk-app/" + sid + ".jsonl",
        json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "please " + title}}}}.dump() + "\n" +
            json{{"type", "ai-title"}, {"aiTitle", title}}.dump() + "\n");
  }
  static void kimi_session(const std::string& id, const std::string& prompt) {
    const fs::path dir = rig().home() / ".kimi-code/sessions" / id;
    put(".kimi-code/sessions/" + id + "/state.json",
        json{{"lastPrompt", prompt}, {"updatedAt", 1700000000000LL}, {"archived", false}, {"cwd", "/w"}}.dump());
    // Appended, so several sessions can share the index, while state.json is replaced for each id.
    // This has to follow put(), which creates .kimi-code: an ofstream does not create directories.
    std::ofstream(rig().home() / ".kimi-code/session_index.jsonl", std::ios::app)
        << json{{"sessionId", id}, {"sessionDir", dir.string()}}.dump() << "\n";
  }
  static void codex_thread(const std::string& id, const std::string& title) {
    test::put_codex_thread(rig().home(), id, title);
  }
  // Call it after a rig reset and before the resume it is meant to affect. A failed ASSERT here
  // leaves only this helper; the calling test records the failure and runs on.
  static void open_session_mode(const std::string& mode) {
    auto answer = rig().extension_http("POST", "/__rig/open-session", json{{"mode", mode}}.dump());
    ASSERT_TRUE(answer) << answer.error();
  }
  // The picks the agent's extension recorded. A panel tells its extension of a pick after the
  // click that the resume saw land, so a caller that expects picks waits for that many to arrive.
  static std::vector<std::string> picked(const std::string& agent, std::size_t expected = 0) {
    std::vector<std::string> titles;
    // Each poll rebuilds the list from the whole log, so a pick seen in two polls is not counted
    // twice. Lines of other types are skipped.
    auto read = [&] {
      titles.clear();
      for (const auto& line : rig().state_log(agent + "-sent.jsonl")) {
        if (line.value("type", "") == "history") titles.push_back(line.value("picked", ""));
      }
      return titles.size() >= expected;
    };
    // The result of the wait is dropped on purpose of the comparison: after 10 s the caller gets
    // whatever arrived, and its EXPECT_EQ prints the difference. With nothing expected the log is
    // read once, without waiting.
    if (expected > 0) (void)rig().wait_until(read, 10s);
    else read();
    return titles;
  }
  // A failed read counts as 0 tabs, the same as an empty editor.
  static std::size_t tab_count() {
    auto tabs = rig().tabs();
    return tabs && tabs->is_array() ? tabs->size() : 0;
  }
  // The figure only labels the log line. Time is taken from the steady clock, so a change of the
  // system time cannot distort it, and it covers the whole resume, including any tab it opens.
  json resume(const std::string& kind, const std::string& sid, const char* figure) {
    const auto start = std::chrono::steady_clock::now();
    json answer = test::run_on_rig(rig(), ai_threads_resume_impl(history_, kind, sid, true), 120s);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    base::log("[history-rig] {}: {} ms", figure, ms.count());
    return answer;
  }
};

TEST_F(HistoryRigTest, KimiReopensItsConversationFromTheHistoryListOfANewTab) {
  kimi_session("k-1", "Alpha chat");
  // The wanted title stands second, so a resume that simply took the first entry would pick "Beta
  // chat" and fail below.
  rig().set_agent_state("kimi", {{"history", {"Beta chat", "Alpha chat"}}});
  // The answer is not const because operator[] on a missing key then inserts null, and the
  // expectation fails with a readable value.
  json answer = resume("kimi", "k-1", "kimi resume by picker");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["opened_tab"], true);
  EXPECT_EQ(answer["reused_existing_tab"], false);
  // The answer gives the clicked title in lower case, while the agent's own log keeps it as
  // listed, "Alpha chat".
  EXPECT_EQ(answer["clicked"], "alpha chat");
  EXPECT_EQ(picked("kimi", 1), std::vector<std::string>{"Alpha chat"});
  EXPECT_TRUE(answer.contains("sid_pinned_to_tab"));
}

// A conversation on disk that the agent's own list no longer offers: the resume says so in the
// agent's name, and closes the tab it opened for nothing.
TEST_F(HistoryRigTest, AConversationMissingFromTheHistoryListIsRefusedAndItsNewTabClosed) {
  kimi_session("k-2", "Gamma chat");
  rig().set_agent_state("kimi", {{"history", {"Beta chat"}}});
  // Taken before the resume, so the last check can tell that the extra tab is gone whatever was
  // open at the start.
  const std::size_t before = tab_count();
  json answer = resume("kimi", "k-2", "kimi resume missing from the list");
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["error"],
            "kimi still has this conversation on disk, but its own history list no longer offers it, so it cannot be "
            "reopened from here");
  EXPECT_EQ(answer["ai"], "kimi");
  // A tab was opened and closed again, so the answer reports none opened and mentions the closing
  // in empty_tab_closed.
  EXPECT_EQ(answer["opened_tab"], false);
  EXPECT_EQ(answer["reused_existing_tab"], false);
  EXPECT_EQ(answer["surface"], "tab");
  EXPECT_EQ(answer["empty_tab_closed"], true) << answer.dump();
  EXPECT_FALSE(answer.contains("sid_pinned_to_tab"));
  EXPECT_TRUE(picked("kimi").empty());
  EXPECT_TRUE(rig().wait_until([&] { return tab_count() == before; }, 10s));
}

TEST_F(HistoryRigTest, ClaudeWithoutOpenByIdPicksInItsNewTab) {
  claude_transcript(kClaudeSid, "Fix the parser");
  rig().set_agent_state("claude", {{"history", {"Other work", "Fix the parser"}}});
  json answer = resume("claude", kClaudeSid, "claude resume by picker (open-by-id absent)");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["opened_tab"], true);
  // Asked with contains, since operator[] would insert the key. An unbound attempt leaves an
  // open_by_id entry, so its absence shows that none was reported.
  EXPECT_FALSE(answer.contains("open_by_id"));
  EXPECT_EQ(picked("claude", 1), std::vector<std::string>{"Fix the parser"});
  // Searches each recorded request as text, so the address is found in whichever field it stands.
  for (const auto& request : rig().state_log("velk-vscode-requests.jsonl")) {
    EXPECT_EQ(request.dump().find("/claude/open-session"), std::string::npos);
  }
}

TEST_F(HistoryRigTest, ClaudeOpenByIdBoundNeedsNoPickAndUnboundFallsBack) {
  claude_transcript(kClaudeSid, "Fix the parser");
  rig().set_agent_state("claude", {{"history", {"Fix the parser"}}});
  open_session_mode("bound");
  json answer = resume("claude", kClaudeSid, "claude resume by open-by-id (bound)");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["via"], "open-by-id");
  EXPECT_TRUE(picked("claude").empty());
  // The editor shows the tab it opened a moment after it answered, later on a busy computer.
  EXPECT_TRUE(rig().wait_until([] { return tab_count() == 1u; }, 10s)) << tab_count();

  // The second half starts from a reset editor; otherwise the tab of the bound resume would add to
  // the count of one expected at the end. The transcript, the history list and the mode are then
  // set again.
  TD_ASSERT_RIG_STEP(rig().reset());
  claude_transcript(kClaudeSid, "Fix the parser");
  rig().set_agent_state("claude", {{"history", {"Fix the parser"}}});
  open_session_mode("unbound");
  answer = resume("claude", kClaudeSid, "claude resume by picker (open-by-id unbound)");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  // If the answer had no open_by_id entry, both lookups would yield null, which is not equal to
  // false, so the check also proves that the entry exists.
  EXPECT_EQ(answer["open_by_id"]["bound"], false);
  EXPECT_EQ(picked("claude", 1), std::vector<std::string>{"Fix the parser"});
  // The unbound tab was closed, the picker's tab stays.
  EXPECT_TRUE(rig().wait_until([] { return tab_count() == 1u; }, 10s)) << tab_count();
}

// No history list is set up for Codex: the id alone forms the address, and the opened tab must
// carry "/local/" followed by that id.
TEST_F(HistoryRigTest, CodexOpensByItsConversationAddress) {
  codex_thread(kCodexId, "Codex work");
  json answer = resume("codex", kCodexId, "codex resume by address");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["via"], "openai-codex://route/local (by conversation id)");
  auto tabs = rig().tabs();
  ASSERT_TRUE(tabs);
  EXPECT_NE(tabs->dump().find(std::string("/local/") + kCodexId), std::string::npos);
}

TEST_F(HistoryRigTest, TwoClaudePanelsAndNoNewTabChangeNeither) {
  claude_transcript(kClaudeSid, "Fix the parser");
  rig().set_agent_state("claude", {{"history", {"Fix the parser"}}});
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));
  // Set only after both panels are open: with the new-conversation command inert, the resume gets
  // no tab of its own and is left with two equal candidates.
  rig().set_agent_state("claude", {{"history", {"Fix the parser"}}, {"inert", {"claude-vscode.newConversation"}}});
  json answer = resume("claude", kClaudeSid, "claude resume, two panels, no new tab");
  EXPECT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["error"], "more than one claude panel could take the history pick, so none was changed");
  EXPECT_TRUE(picked("claude").empty());
  // Together with the empty pick list this shows that neither panel was used or closed and no
  // third one appeared.
  EXPECT_EQ(tab_count(), 2u);
}

TEST_F(HistoryRigTest, HistoryListsTheWorkspacesConversations) {
  claude_transcript(kClaudeSid, "Fix the parser");
  kimi_session("k-1", "Alpha chat");
  codex_thread(kCodexId, "Codex work");
  const json listing = test::run_on_rig(rig(), ai_threads_history_impl(SessionScriptRunner{}, process_thread_cache(), base::system_clock()), 60s);
  // Rows become keys such as "kimi:k-1", so their order does not matter and further rows in the
  // listing do not fail the test.
  std::set<std::string> keys;
  for (const auto& row : listing["items"]) keys.insert(row.value("ai", "") + ":" + row.value("id", ""));
  EXPECT_TRUE(keys.contains(std::string("claude:") + kClaudeSid)) << listing.dump();
  EXPECT_TRUE(keys.contains("kimi:k-1"));
  EXPECT_TRUE(keys.contains(std::string("codex:") + kCodexId));
}

}  // namespace
}  // namespace td::ai
