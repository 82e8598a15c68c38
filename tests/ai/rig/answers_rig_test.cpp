// Card answers and Claude titles against the editor rig: Claude's stand-in shows a question card
// in its real chat web view, and keeps its transcripts in the rig's HOME, which the program reaches
// through the editor extension's exec as it reaches the workspace.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "support/job_tables.h"
#include "ai/claude/claude_title.h"
#include "ai/inject/card_answers.h"
#include "base/clock.h"
#include "ai/labels/label_routes.h"
#include "ai/sessions/claude_sessions.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_stores.h"
#include "base/clock.h"
#include "base/dirs.h"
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

// Drives the card answer, rename and title writing code against one shared editor rig and checks
// both what the code replies and what the rig recorded. A test resets the rig, opens a Claude
// conversation with claude_thread to get its session id, then posts to a route through a dispatch
// harness or runs the title coroutine directly. The outcome is read back from the rig: cards in
// the chat frames, answers and extension requests in its logs, open tabs, and the transcript file.
// Clicks, tabs and the census settle asynchronously, so most reads poll with a time limit.
// Initializing this constant touches EditorRig::shared() during static initialization.
[[maybe_unused]] const bool kAnswersRigRegistered = (EditorRig::shared(), true);

// Binary mode keeps line endings as they are, so the rename test can compare the transcript byte
// for byte. A file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class AnswersRigTest : public ::testing::Test {
 protected:
  // The rig is shared between tests, so it is reset before the stores are renewed. A failed reset
  // ends SetUp here, and GoogleTest then does not run the test body.
  void SetUp() override {
    test::test_dir();
    TD_REQUIRE_EDITOR_RIG();
    auto reset = rig().reset();
    ASSERT_TRUE(reset) << reset.error();
    // Thread names saved on disk would outlive the rig reset. Removing a file that is not there is
    // no error for fs::remove.
    fs::remove(base::dirs_path("ai-threads-names.json"));
    td::test::fresh_disk_sessions();
    td::test::fresh_thread_cache();
    td::test::fresh_thread_activity();
  }
  static EditorRig& rig() { return EditorRig::shared(); }

  template <class T>
  static T run(boost::asio::awaitable<T> task) {
    // Bridges the synchronous test body to the coroutines: it hands the task to the rig's runner
    // and gives back the finished result.
    return test::run_on_rig(rig(), std::move(task));
  }
  static json census() { return run(td::test::slot_census({.intent = true})); }
  // Takes a new census per poll and shows it to the predicate only when its "ok" is true. After 60
  // s without a match it still returns the last record it took, so a caller has to check the
  // content and not assume that the predicate held.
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
  static std::string text_of(const json& object, const char* key) {
    // The checks come before the lookup because operator[] on a const json must not be given a
    // missing key. An absent or non-string value reads as empty text, the same as a field not
    // filled in yet.
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
  }
  // The first thread of the first group, or null json while the census has no group or no thread;
  // text_of turns that null into empty text.
  static json first_row(const json& record) {
    if (!record.is_object() || !record.contains("groups") || !record["groups"].is_array() || record["groups"].empty()) {
      return json();
    }
    // value() returns a temporary; binding it to a const reference keeps it alive to the end of
    // the function, and the row is copied out on return.
    const json& threads = record["groups"][0].value("threads", json::array());
    return threads.is_array() && !threads.empty() ? threads[0] : json();
  }

  // Opens a Claude tab titled `title` and starts its conversation; the conversation's session id
  // once the census shows the tab with it and its chat web view loaded.
  static std::string claude_thread(const std::string& title) {
    // The title is set before the tab opens because the script below picks its frame by
    // document.title.
    rig().set_agent_state("claude", {{"title", title}, {"ai_title", title}});
    if (!rig().open_agent("claude", 0)) return {};
    // The script runs in the frames of the whole workbench, so it returns '' wherever the title
    // differs or the composer is not built yet, and 'sent' only after the click. Passing the title
    // through json().dump() makes it a quoted script literal, so quotes in a title cannot break
    // the script.
    const std::string script = "(function (a) {\n"
                               "  if (document.title !== a) return '';\n"
                               "  var box = document.querySelector('[data-rig-composer]');\n"
                               "  var send = document.querySelector('[data-rig-send]');\n"
                               "  if (!box || !send) return '';\n"
                               "  box.innerText = 'check the login page';\n"
                               "  send.click();\n"
                               "  return 'sent';\n"
                               "})(" + json(title).dump() + ")";
    bool sent = false;
    rig().wait_until(
        [&] {
          // Once a frame has reported 'sent' the polling stops, so a later round does not send the
          // message again.
          for (const auto& frame : rig().eval_all_frames(script)) sent = sent || frame.value == "sent";
          return sent;
        },
        30s);
    // The session id and the web view id may appear in different censuses, so both are required in
    // one record. If nothing was sent, the id stays empty and the caller's
    // ASSERT_FALSE(sid.empty()) reports it.
    const json record = census_until([](const json& r) {
      const json row = first_row(r);
      return !text_of(row, "sid").empty() && row.contains("dom") && !text_of(row["dom"], "webview_id").empty();
    });
    return text_of(first_row(record), "sid");
  }

  static test::Reply post_route(test::DispatchHarness& harness, std::string path, const json& body) {
    return test::send_on_rig(rig(), harness, "POST", path, body.dump());
  }

  static int cards_showing() {
    int n = 0;
    // Counts frames, not cards: a frame with two question blocks adds one. The selector matches
    // part of the class name, so whatever follows the underscore does not matter.
    for (const auto& frame : rig().eval_all_frames("document.querySelector('[class*=\"questionBlock_\"]') ? 'yes' : 'no'")) {
      if (frame.value == "yes") ++n;
    }
    return n;
  }
  static bool card_showing() { return cards_showing() > 0; }
  // The answers the panels sent their extension. A panel sends its answer after the click that the
  // route saw land, so a caller that expects answers waits for that many to arrive.
  static std::vector<json> cards_submitted(std::size_t expected = 0) {
    std::vector<json> found;
    auto read = [&] {
      // The log is read whole on each poll, so the list is emptied first; otherwise an answer seen
      // in two polls would count twice.
      found.clear();
      for (const json& line : rig().state_log("claude-sent.jsonl")) {
        if (text_of(line, "type") == "card") found.push_back(line);
      }
      return found.size() >= expected;
    };
    // With 0 expected the log is read once without waiting, which suits a check that nothing was
    // sent. With a count it waits up to 10 s and then returns what it has, possibly fewer or more,
    // so callers assert the exact size.
    if (expected > 0) (void)rig().wait_until(read, 10s);
    else read();
    return found;
  }

  // The test's own prompt jobs, the ones a card named by its job is found by, and the card answers
  // that find a card's tab over the rig's frames.
  base::Guarded<JobTable> jobs_ = td::test::process_job_table();
  // Built from jobs_, so it must stay declared after it: members are initialized in declaration
  // order.
  CardAnswers answers_{{.clock = base::system_clock(),
                        .jobs = jobs_,
                        .frames = test::installed_frame_bus(),
                        .extension = process_extension_client(),
                        .census = td::test::slot_census_run()}};
};

TEST_F(AnswersRigTest, ACardIsAnsweredBySessionId) {
  const std::string sid = claude_thread("Login check");
  ASSERT_FALSE(sid.empty());
  const json card = json::parse(R"({"questions":[{"header":"Proceed","text":"Shall I change the login page?",
                                                  "options":["Yes","No, leave it"]}]})");
  // The card is set only after the conversation has its session id, so the panel already open has
  // to pick it up; hence the wait that follows.
  rig().set_agent_state("claude", {{"title", "Login check"}, {"ai_title", "Login check"}, {"card", card}});
  ASSERT_TRUE(rig().wait_until([] { return card_showing(); }, 20s)) << "the panel did not show the card";

  install_answer_routes(answers_);
  test::DispatchHarness harness;
  // The option is sent in lower case while the card says "Yes". The reply and the submitted answer
  // both carry the card's own spelling.
  const test::Reply reply = post_route(harness, "/ai-threads/answer", {{"sid", sid}, {"option", "yes"}});
  json answer = reply.json();
  EXPECT_EQ(answer["ok"], true) << reply.body;
  EXPECT_EQ(answer["sid"], sid);
  EXPECT_EQ(answer["answered"][0]["picked"], json({"Yes"})) << reply.body;
  EXPECT_EQ(answer["question"]["question"], "Shall I change the login page?");
  // Checked without waiting: the card has to be gone by the time the route replies. The answer
  // reaches the extension later, so that check waits.
  EXPECT_FALSE(card_showing());
  const auto submitted = cards_submitted(1);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0]["answers"], json::parse(R"([{"picked":["Yes"],"other":""}])"));

  // Nothing is showing any more: a second answer finds no card and clicks nothing.
  const json again = post_route(harness, "/ai-threads/answer", {{"sid", sid}, {"option", "yes"}}).json();
  EXPECT_EQ(again["error"], "no Claude question is showing in that thread: nothing was answered") << again.dump();
}

TEST_F(AnswersRigTest, CardsInTwoThreadsWaitForTheThreadToBeNamed) {
  const std::string sid = claude_thread("Login check");
  ASSERT_FALSE(sid.empty());
  TD_ASSERT_RIG_STEP(rig().open_agent("claude", 0));  // a second conversation's tab, in front of the first
  const json card = json::parse(R"({"questions":[{"header":"Proceed","text":"Go on?","options":["Yes","No"]}]})");
  // The agent state applies to both open panels, so one call puts the same card in two threads and
  // the option text alone cannot tell them apart.
  rig().set_agent_state("claude", {{"title", "Login check"}, {"ai_title", "Login check"}, {"card", card}});
  ASSERT_TRUE(rig().wait_until([] { return cards_showing() == 2; }, 20s)) << "both panels show the card";

  install_answer_routes(answers_);
  test::DispatchHarness harness;
  const json refused = post_route(harness, "/ai-threads/answer", {{"option", "no"}}).json();
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            "2 questions are showing in different threads: pass sid (or tid, or job) to say which one; nothing was "
            "answered")
      << refused.dump();
  EXPECT_EQ(refused["showing"].size(), 2u);
  // Reads the log once, since there is no arrival to wait for after a refusal.
  EXPECT_TRUE(cards_submitted().empty());

  // Named by its session, the card of the tab behind is answered and the other stays.
  json answer = post_route(harness, "/ai-threads/answer", {{"sid", sid}, {"option", "no"}}).json();
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["answered"][0]["picked"], json({"No"}));
  const auto submitted = cards_submitted(1);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0]["panel"], 1) << "the first panel holds the session";
  // Two cards were showing and one was answered, so exactly one is left.
  EXPECT_EQ(cards_showing(), 1);
}

TEST_F(AnswersRigTest, RenamingAClaudeThreadWritesItsTitleAndReopensItsTab) {
  const std::string sid = claude_thread("Fix login");
  ASSERT_FALSE(sid.empty());
  // The reopened tab takes its title from the transcript once its page is up, which on a loaded
  // machine can take longer than the usual read-back pause.
  WikiAccess wiki({});
  LabelRoutes routes(
      {.clock = base::system_clock(), .wiki = wiki, .frames = test::installed_frame_bus(), .extension = process_extension_client(), .census = td::test::slot_census_run(), .refresh = td::test::slot_census_refresh(), .scripts = td::ai::testing::installed_session_scripts()},
      {.readback = 3s});
  install_label_routes(routes);
  test::DispatchHarness harness;

  fs::path transcript;
  // The transcript is named after the session id, but the project folder's name is not known here,
  // so the folders are searched for it.
  for (const auto& folder : fs::directory_iterator(rig().home() / ".claude/projects")) {
    if (fs::exists(folder.path() / (sid + ".jsonl"))) transcript = folder.path() / (sid + ".jsonl");
  }
  ASSERT_FALSE(transcript.empty());
  // Kept so that the later comparison proves the rename only appends and leaves the earlier lines
  // untouched.
  const std::string before = read_text(transcript);

  // The outer spaces test trimming and the inner quotes test escaping: the name becomes Login
  // "work", written as \"work\" inside the transcript's JSON lines.
  const test::Reply reply = post_route(harness, "/ai-threads/rename", {{"tid", "g0t0"}, {"name", " Login \"work\" "}});
  json answer = reply.json();
  EXPECT_EQ(answer["ok"], true) << reply.body;
  EXPECT_EQ(answer["key"], "claude:" + sid);
  EXPECT_EQ(answer["claude_title"], json({{"busy", false}, {"reopened", true}, {"written", true}})) << reply.body;
  // Two lines are expected in this order, title first and agent name second. Their keys are in
  // alphabetical order, as nlohmann::json writes objects by default.
  EXPECT_EQ(read_text(transcript),
            before + "{\"customTitle\":\"Login \\\"work\\\"\",\"sessionId\":\"" + sid + "\",\"type\":\"custom-title\"}\n" +
                "{\"agentName\":\"Login \\\"work\\\"\",\"sessionId\":\"" + sid + "\",\"type\":\"agent-name\"}\n");
  EXPECT_NE(test::log_text().find("[ai-threads] rename " + sid +
                                  ": Claude title written to the session (tab reopened, the new name shows now)"),
            std::string::npos);

  // The tab was closed and opened again on the same conversation, and shows the new name.
  json tabs;
  EXPECT_TRUE(rig().wait_until(
      [&] {
        auto now = rig().tabs();
        // A failed tab read becomes null, which is not an array, so the poll goes on instead of
        // failing.
        tabs = now ? *now : json();
        return tabs.is_array() && tabs.size() == 1 && text_of(tabs[0], "label") == "Login \"work\"";
      },
      20s))
      << tabs.dump();
  std::vector<std::string> asked;
  for (const json& line : rig().state_log("velk-vscode-requests.jsonl")) {
    const std::string path = text_of(line, "path");
    if (path == "/tabs/close" || path == "/claude/open-session") asked.push_back(path + " " + line["body"].dump());
  }
  // The close must name the old label, since the tab still shows it then, and must come before the
  // open, which goes by session id and not by label.
  EXPECT_EQ(asked, (std::vector<std::string>{"/tabs/close {\"kind\":\"claude\",\"label\":\"Fix login\"}",
                                             "/claude/open-session {\"sessionId\":\"" + sid + "\"}"}));
}

TEST_F(AnswersRigTest, AnOpenThatFailsLeavesTheTabClosed) {
  const std::string sid = claude_thread("Fix login");
  ASSERT_FALSE(sid.empty());
  // Set after claude_thread has finished, so only the reopening meets the 503.
  TD_ASSERT_RIG_STEP(rig().behave({{"path", "/claude/open-session"}, {"status", 503}, {"body", {{"ok", false}}}}));

  // Calls the writer without the route. The title counts as written even though the reopening
  // fails, because the two results are reported separately.
  EXPECT_EQ(run(claude_title_write(ClaudeTitleIo{}, base::system_clock(), sid, "Lost tab", "Fix login", true)),
            json({{"busy", false}, {"reopened", false}, {"written", true}}));
  EXPECT_NE(test::log_text().find("[ai-threads] rename " + sid + ": Claude title written to the session (tab not reopened)"),
            std::string::npos);
  std::vector<std::string> asked;
  for (const json& line : rig().state_log("velk-vscode-requests.jsonl")) {
    const std::string path = text_of(line, "path");
    if (path == "/tabs/close" || path == "/claude/open-session") asked.push_back(path);
  }
  // One request of each kind: the failed open is not repeated.
  EXPECT_EQ(asked, (std::vector<std::string>{"/tabs/close", "/claude/open-session"}));
  json tabs;
  EXPECT_TRUE(rig().wait_until(
      [&] {
        auto now = rig().tabs();
        tabs = now ? *now : json();
        // empty() is also true for null json, so is_array() is what tells an empty tab list from a
        // failed read.
        return tabs.is_array() && tabs.empty();
      },
      20s))
      << tabs.dump();
}

}  // namespace
}  // namespace td::ai
