// The Claude conversation list from recorded inputs answered where the program reaches them: the
// compose probes and the workbench's tab bar on the frame bus, the extension's tab list at the
// stand-in editor extension over loopback HTTP, the session logs in the workspace's exec; the tab
// filter and the title rules it matches with; the compose-box contexts.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/claude/claude_conversations.h"
#include "ai/claude/claude_tabs.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "claude_tab_editor.h"
#include "support/run_on_tasks.h"
#include "support/scripted_frame_bus.h"
#include "webview/eval/context_eval.h"
#include "workspace/extension_standin.h"
#include "support/installed_frame_bus.h"
#include "support/process_extension_client.h"

namespace td::ai {
namespace {

using nlohmann::json;

using td::test::run_on_tasks;

json row(std::string label, bool active = false) { return {{"label", label}, {"active", active}}; }

TEST(KeepClaudeRows, KeepsTheRowsNamingAClaudeTab) {
  const std::vector<json> rows = {row("Fix login"), row(" Plan "), row("main.cpp"), {{"label", 3}}, row("fix login")};
  const json claude = {{"kind", "claude"}, {"label", "  Fix login\u00a0"}};
  const json plan = {{"kind", "claude"}, {"label", "Plan"}};
  const json file = {{"kind", "file"}, {"label", "main.cpp"}};
  struct Case {
    const char* name;
    std::optional<json> list;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"no list", std::nullopt, {"Fix login", " Plan ", "main.cpp", "", "fix login"}},
      {"no tabs member", json::object(), {"Fix login", " Plan ", "main.cpp", "", "fix login"}},
      {"tabs not a list", json{{"tabs", "x"}}, {"Fix login", " Plan ", "main.cpp", "", "fix login"}},
      {"empty tabs", json{{"tabs", json::array()}}, {"Fix login", " Plan ", "main.cpp", "", "fix login"}},
      {"only other kinds", json{{"tabs", {file}}}, {}},
      // Blanks around either label do not matter; letter case does.
      {"claude tabs", json{{"tabs", {claude, plan, file, {{"kind", "claude"}, {"label", 5}}}}}, {"Fix login", " Plan "}},
      {"an empty label", json{{"tabs", {{{"kind", "claude"}, {"label", "  "}}}}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    for (const auto& r : keep_claude_rows(rows, c.list)) kept.push_back(r["label"].is_string() ? r["label"].get<std::string>() : "");
    EXPECT_EQ(kept, c.kept) << c.name;
  }
  // A row with an empty label matches a Claude tab whose label is blanks only.
  EXPECT_EQ(keep_claude_rows({row("")}, json{{"tabs", {{{"kind", "claude"}, {"label", " "}}}}}).size(), 1u);
}

TEST(ConversationTitles, NormaliseMatchAndPlaceholders) {
  EXPECT_EQ(normalized_title("  Fix   the\tLogin page...  "), "fix the login page");
  EXPECT_EQ(normalized_title("Plan \u2026 . "), "plan");
  EXPECT_EQ(normalized_title("\u00a0\u00c9T\u00c9\u3000\u039f\u0394\u039f\u03a3"), "\u00e9t\u00e9 \u03bf\u03b4\u03bf\u03c2");
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"Fix login", "fix login page", true},
                                         {"Fix login page", "Fix login\u2026", true},
                                         {"Fix login", "Fix logout", false},
                                         {"", "", false},
                                         {"...", "anything", false},
                                         {"Fix  login", "fix login", true}}) {
    EXPECT_EQ(titles_match(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(titles_match(c.b, c.a), c.match) << c.b << " / " << c.a;
  }
  for (const char* text : {"", "  ", "Claude Code", "claude  code.", "UNTITLED\u2026"}) EXPECT_TRUE(is_placeholder_title(text)) << text;
  for (const char* text : {"Claude Code 2", "Untitled draft", "Fix"}) EXPECT_FALSE(is_placeholder_title(text)) << text;
}

TEST(ConversationLive, ProbeAnswersBecomeLiveRecords) {
  const auto live = live_from_answer(
      7, R"({"hasInput":true,"title":"T","firstUser":"U","compose":"C","msgs":4,"rcActive":true,"rcUrl":"R"})");
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, (Live{7, "T", "U", "C", 4, true, "R"}));
  // Members of the wrong type take their defaults; a fraction or a too large count is 0.
  EXPECT_EQ(*live_from_answer(1, R"({"hasInput":true,"title":3,"msgs":2.5,"rcActive":"yes","rcUrl":null})"),
            (Live{1, "", "", "", 0, false, ""}));
  EXPECT_EQ(live_from_answer(1, R"({"hasInput":true,"msgs":18446744073709551615})")->msgs, 0);
  EXPECT_EQ(live_from_answer(1, R"({"hasInput":true,"msgs":-3})")->msgs, -3);
  for (const char* answer : {"", "not json", "[]", R"({"hasInput":false})", R"({"hasInput":"true"})",
                             R"({"hasInput":1})", R"({"title":"x"})"}) {
    EXPECT_FALSE(live_from_answer(1, answer)) << answer;
  }
}

// The four sources' recorded inputs.
struct Recorded {
  std::vector<webview::ContextAnswer> probe{};
  json tab_bar = json{{"ok", true}, {"count", 0}, {"tabs", json::array()}};
  std::optional<json> extension{};
  std::vector<SessionLog> sessions{};
};

struct Calls {
  std::string script;
  std::atomic<int> session_scans{0};
};

// The editor answering recorded inputs where the conversation list reaches it: the chat web views'
// compose probes and the workbench's tab bar on the frame bus, the extension's tab list at the
// stand-in editor extension, the session index in the workspace's exec.
class ClaudeConversations : public workspace::testing::ExtensionClientTest {
 protected:
  void SetUp() override {
    ExtensionClientTest::SetUp();
    ext_ = &start_on(0);
  }

  // The editor answers `recorded` from now on.
  void record(Recorded recorded) {
    if (recorded.extension) {
      ext_->behave("/tabs");
      const json tabs = recorded.extension->contains("tabs") ? (*recorded.extension)["tabs"] : json::array();
      const auto peers = workspace::testing::TestMachine::shared().peers();
      const auto answer = workspace::extension_exchange(*peers, workspace::ExtensionExchange{
          .method = "POST", .port = ext_->port(), .path = "/__standin/tabs", .json_body = json{{"tabs", tabs}}.dump(),
          .total_limit = std::chrono::milliseconds(5000)});
      ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : answer.error().text);
    } else {
      ext_->behave("/tabs", {{"status", 500}, {"body", R"({"ok":false})"}});
    }
    std::lock_guard lock(editor_->mutex);
    editor_->recorded = std::move(recorded);
    editor_->calls = std::make_shared<Calls>();
  }
  const Calls& calls() const {
    std::lock_guard lock(editor_->mutex);
    return *editor_->calls;
  }

  // What the workspace runs for the conversation list.
  const SessionScriptRunner& scripts() const { return scripts_; }

 private:
  struct Editor {
    mutable std::mutex mutex;
    Recorded recorded;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();

    // The workbench answers the tab bar script; every other script is a compose probe, which the
    // chat web views answer.
    std::vector<webview::FrameEval> answer(const std::string& script) {
      const auto at = testing::ClaudeEditorFrames::at_code_server();
      std::lock_guard lock(mutex);
      if (script == claude_tab_bar_script()) return {at.workbench(recorded.tab_bar.dump())};
      calls->script = script;
      std::vector<webview::FrameEval> frames;
      for (const auto& answer : recorded.probe) {
        webview::FrameEval frame = at.panel(answer.value);
        frame.ctx = answer.ctx;
        frames.push_back(std::move(frame));
      }
      return frames;
    }
    std::optional<workspace::ExecResult> session_index() {
      std::lock_guard lock(mutex);
      ++calls->session_scans;
      json logs = json::array();
      for (const auto& log : recorded.sessions) logs.push_back({{"s", log.s}, {"t", log.t}, {"u", log.u}, {"m", log.m}});
      return workspace::ExecResult(logs.dump() + "\n");
    }
  };

  workspace::testing::StandIn* ext_ = nullptr;
  std::shared_ptr<Editor> editor_ = std::make_shared<Editor>();
  test::ScriptedFrameBus frames_{[e = editor_](const std::string& script) { return e->answer(script); }};
  // The workspace runs the session index, and nothing else, from what the editor records.
  SessionScriptRunner scripts_{
      .run = [e = editor_](std::string, std::string command,
                           std::chrono::milliseconds) -> boost::asio::awaitable<std::optional<workspace::ExecResult>> {
        if (command != claude_session_index_command()) {
          co_return workspace::ExecResult(std::unexpected(std::string("no such script here")));
        }
        co_return e->session_index();
      }};
};

class ClaudeConversationContexts : public ClaudeConversations {};

json live(std::string title, std::string first_user = "", json extra = json::object()) {
  json answer = {{"hasInput", true}, {"title", title}, {"firstUser", first_user}, {"compose", "draft " + title},
                 {"msgs", 3},        {"rcActive", false}, {"rcUrl", ""}};
  answer.update(extra);
  return answer;
}
webview::ContextAnswer frame(std::int64_t ctx, const json& answer) { return {ctx, answer.dump()}; }
json tabs(std::vector<json> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].contains("index")) entries[i]["index"] = i;
  }
  return {{"ok", true}, {"count", entries.size()}, {"tabs", entries}};
}
json claude_tabs(std::vector<std::string> labels) {
  json list = json::array();
  for (const auto& label : labels) list.push_back({{"kind", "claude"}, {"label", label}});
  return {{"tabs", list}};
}

// Each expected row lists only the members the case is about.
struct MergeCase {
  const char* name;
  Recorded sources;
  bool with_session;
  std::vector<json> rows;
};

TEST_F(ClaudeConversations, MergesTheFourSources) {
  const std::vector<MergeCase> cases = {
      {"no frame answers and an empty tab bar", {}, true, {}},
      {"no tab rows: one row per live web view",
       {.probe = {frame(5, live("Fix login")), frame(9, live(""))},
        .tab_bar = json{{"ok", false}, {"tabs", json::array()}, {"error", std::string(kNoTabBar)}}},
       false,
       {{{"ordinal", 0}, {"active", true}, {"loaded", true}, {"context_id", 5}, {"tab_label", "Fix login"},
         {"title", "Fix login"}, {"compose_text", "draft Fix login"}, {"msg_count", 3}},
        {{"ordinal", 1}, {"active", true}, {"loaded", true}, {"context_id", 9}, {"tab_label", ""},
         {"title", "Untitled"}}}},
      {"every tab filtered out: rows from the live web views",
       {.probe = {frame(5, live("Plan"))}, .tab_bar = tabs({row("main.cpp", true)}), .extension = claude_tabs({"Other"})},
       false,
       {{{"ordinal", 0}, {"loaded", true}, {"tab_label", "Plan"}}}},
      {"two tabs and two web views all named Claude Code take the web views in ascending context id",
       {.probe = {frame(9, live("Claude Code")), frame(4, live("Claude Code"))},
        .tab_bar = tabs({row("Claude Code"), row("Claude Code", true)})},
       false,
       {{{"ordinal", 0}, {"context_id", 4}, {"title", "Untitled"}}, {{"ordinal", 1}, {"context_id", 9}}}},
      {"an active tab takes the first free web view, even one a later tab names",
       {.probe = {frame(1, live("Review")), frame(2, live("Other"))},
        .tab_bar = tabs({row("Build", true), row("Review"), row("Docs")})},
       false,
       {{{"ordinal", 0}, {"context_id", 1}, {"loaded", true}, {"title", "Review"}},
        {{"ordinal", 1}, {"context_id", nullptr}, {"loaded", false}, {"title", "Review"}},
        {{"ordinal", 2}, {"context_id", nullptr}, {"loaded", false}, {"compose_text", nullptr},
         {"msg_count", nullptr}, {"rc_active", nullptr}}}},
      {"extension unreachable: every tab is a row",
       {.probe = {frame(3, live("Fix login"))},
        .tab_bar = tabs({row("main.cpp"), row("Fix login page"), row("README.md", true)})},
       false,
       {{{"ordinal", 0}, {"loaded", false}, {"title", "main.cpp"}},
        {{"ordinal", 1}, {"loaded", true}, {"context_id", 3}, {"title", "Fix login"}},
        {{"ordinal", 2}, {"loaded", false}, {"active", true}}}},
      {"the extension's list keeps the Claude tabs, their positions unchanged",
       {.probe = {}, .tab_bar = tabs({row("main.cpp"), row(" Fix login", true)}), .extension = claude_tabs({"Fix login "})},
       false,
       {{{"ordinal", 1}, {"active", true}, {"loaded", false}, {"tab_label", " Fix login"}, {"title", " Fix login"}}}},
      {"a first user message no log shows leaves the row without a session, though a title would match",
       {.probe = {frame(2, live("Fix login", "Please fix the login"))},
        .tab_bar = tabs({row("Fix login", true)}),
        .sessions = {{"S1", "Fix login", "Something else", 10}}},
       true,
       {{{"session_id", nullptr}, {"title", "Fix login"}}}},
      {"first user message: the newest matching log, the later of equal times, each log once",
       {.probe = {frame(1, live("A", "Refactor the parser")), frame(2, live("B", "refactor the parser module"))},
        .tab_bar = tabs({row("A", true), row("B")}),
        .sessions = {{"S1", "Old", "Refactor the parser", 5}, {"S2", "Parser work", "Refactor the parser", 9},
                     {"S3", "Parser too", "Refactor the parser", 9}}},
       true,
       {{{"session_id", "S3"}, {"title", "Parser too"}}, {{"session_id", "S2"}, {"title", "Parser work"}}}},
      {"a tab without a web view matches a log by title; placeholder tabs get none",
       {.tab_bar = tabs({row("Fix login\u2026"), row("Untitled"), row("Claude Code")}),
        .sessions = {{"S1", "Fix login page", "", 3}, {"S2", "Untitled", "", 4}, {"S3", "Claude Code", "", 4}}},
       true,
       {{{"session_id", "S1"}, {"title", "Fix login page"}, {"loaded", false}},
        {{"session_id", nullptr}, {"title", "Untitled"}},
        {{"session_id", nullptr}, {"title", "Untitled"}}}},
      {"a log titled Untitled gives its id but not its title, and the web view's title is not used either",
       {.probe = {frame(1, live("Web title", "hello there"))},
        .tab_bar = tabs({row("Tab label", true), row("Claude Code", true)}),
        .sessions = {{"S1", "Untitled", "hello there", 1}}},
       true,
       {{{"session_id", "S1"}, {"title", "Tab label"}, {"context_id", 1}},
        {{"session_id", nullptr}, {"title", "Untitled"}, {"loaded", false}}}},
      {"without the session switch no log is read",
       {.probe = {frame(1, live("Fix login"))}, .tab_bar = tabs({row("Fix login")}),
        .sessions = {{"S1", "Fix login", "", 1}}},
       false,
       {{{"session_id", nullptr}, {"title", "Fix login"}}}},
      {"Remote Control: the address only while active",
       {.probe = {frame(1, live("A", "", {{"rcActive", true}, {"rcUrl", "https://claude.ai/code/session_1"}})),
                  frame(2, live("B", "", {{"rcActive", false}, {"rcUrl", "https://claude.ai/code/session_2"}})),
                  frame(3, live("C", "", {{"rcActive", true}, {"rcUrl", ""}}))}},
       false,
       {{{"rc_active", true}, {"remote_control_url", "https://claude.ai/code/session_1"}},
        {{"rc_active", false}, {"remote_control_url", nullptr}},
        {{"rc_active", true}, {"remote_control_url", nullptr}}}},
      {"tab-bar entries of odd shapes read their defaults",
       {.tab_bar = json{{"ok", true}, {"tabs", {json("x"), json{{"index", 2.5}, {"label", 4}, {"active", "yes"}}}}}},
       false,
       {{{"ordinal", 0}, {"active", false}, {"title", "Untitled"}, {"tab_label", ""}},
        {{"ordinal", 0}, {"active", false}, {"title", "Untitled"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.sources);
    const json answer = run_on_tasks(claude_conversations(td::test::installed_frame_bus(), process_extension_client(), c.with_session, false, scripts()));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["_note"], std::string(kConversationsNote));
    ASSERT_EQ(answer["count"], c.rows.size()) << answer.dump(1);
    ASSERT_EQ(answer["conversations"].size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const json& got = answer["conversations"][i];
      EXPECT_EQ(got.size(), 11u);
      for (const auto& [key, value] : c.rows[i].items()) EXPECT_EQ(got[key], value) << "row " << i << " " << key;
    }
    EXPECT_EQ(calls().session_scans, c.with_session ? 1 : 0);
  }
}

TEST_F(ClaudeConversations, TheFastListUsesTheLightProbe) {
  record({.probe = {frame(1, json{{"hasInput", true}, {"title", "A"}, {"firstUser", ""},
                                  {"compose", "x"}, {"msgs", 0}, {"rcActive", false}, {"rcUrl", ""}})}});
  const json answer = run_on_tasks(claude_conversations(td::test::installed_frame_bus(), process_extension_client(), false, true, scripts()));
  EXPECT_NE(calls().script.find(R"(var MODE="light")"), std::string::npos);
  EXPECT_EQ(answer["conversations"][0]["msg_count"], 0);
  EXPECT_EQ(answer["conversations"][0]["rc_active"], false);
  EXPECT_TRUE(answer["conversations"][0]["remote_control_url"].is_null());
  run_on_tasks(claude_conversations(td::test::installed_frame_bus(), process_extension_client(), false, false, scripts()));
  EXPECT_NE(calls().script.find(R"(var MODE="rich")"), std::string::npos);
}

TEST_F(ClaudeConversationContexts, KeepsComposeBoxesInAscendingContextId) {
  record({.probe = {frame(9, json{{"hasInput", true}, {"compose", "second"}}),
                    frame(-2, json{{"hasInput", true}, {"compose", 5}}),
                    frame(3, json{{"hasInput", false}}),
                    {4, "not json"},
                    frame(1, json{{"hasInput", true}, {"compose", ""}})}});
  const auto pairs = run_on_tasks(claude_conversation_contexts(td::test::installed_frame_bus()));
  using Pairs = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(pairs, (Pairs{{-2, ""}, {1, ""}, {9, "second"}}));
  EXPECT_NE(calls().script.find(R"(var MODE="contexts")"), std::string::npos);
}

}  // namespace
}  // namespace td::ai
