// The engine's small shared decisions: the tab-opened probe over the DOM event ring, label and
// title matching, composer rows, pending agent questions, the open-as-terminal choice, the Codex
// launch command and the tab-action mark.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/composer_rows.h"
#include "core/ai/pending_questions.h"
#include "core/ai/terminal_launch.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_probes.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

class TabOpenedTest : public ::testing::Test {
 protected:
  // The ring the probe reads: the test's own, made again where a case starts from an empty one.
  std::unique_ptr<ThreadCacheStores> stores_ = std::make_unique<ThreadCacheStores>();
};

TEST_F(TabOpenedTest, CountsTabOpenedRecordsFromTheMomentOn) {
  EXPECT_FALSE(ai_threads_tab_opened_since(*stores_, 0));  // empty ring
  ai_threads_dom_events_push(*stores_, {{"event", "tab_closed"}, {"label", "Claude Code"}, {"received_ms", 5000}});
  ai_threads_dom_events_push(*stores_, {{"event", "tab_foreground"}, {"label", "Claude Code"}, {"received_ms", 5000}});
  ai_threads_dom_events_push(*stores_, {{"event", "Tab_Opened"}, {"label", "Claude Code"}, {"received_ms", 5000}});
  EXPECT_FALSE(ai_threads_tab_opened_since(*stores_, 0));
  EXPECT_FALSE(ai_threads_tab_opened_since(*stores_, 0, "claude"));

  // A record without `received_ms` counts as received at 0: only a moment of 0 sees it.
  ai_threads_dom_events_push(*stores_, {{"event", "tab_opened"}, {"label", "Codex"}});
  EXPECT_TRUE(ai_threads_tab_opened_since(*stores_, 0));
  EXPECT_FALSE(ai_threads_tab_opened_since(*stores_, 1));

  ai_threads_dom_events_push(*stores_, {{"event", "tab_opened"}, {"label", "Claude Code"}, {"received_ms", 5000}});
  EXPECT_TRUE(ai_threads_tab_opened_since(*stores_, 5000));   // received exactly at the moment
  EXPECT_FALSE(ai_threads_tab_opened_since(*stores_, 5001));  // a millisecond too early
}

TEST_F(TabOpenedTest, LabelIsAPlainLowerCasedSubstring) {
  ai_threads_dom_events_push(*stores_, {{"event", "tab_opened"}, {"label", "Claude Code"}, {"received_ms", 100}});
  ai_threads_dom_events_push(*stores_, {{"event", "tab_opened"}, {"label", "ÜBER Kimi"}, {"received_ms", 200}});
  const struct {
    std::uint64_t since;
    std::string label;
    bool expected;
  } cases[] = {
      {0, "claude", true},       {0, "CLAUDE CODE", true}, {0, "", true},  // empty is in every label
      {0, "codex", false},       {0, "über", true},        {150, "claude", false},
      {0, "claudecode", false},  // no reduction here: the blank matters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_threads_tab_opened_since(*stores_, c.since, c.label), c.expected) << c.since << " " << c.label;
  }
}

TEST_F(TabOpenedTest, RecordWithoutTextLabelCountsForAnyLabel) {
  ai_threads_dom_events_push(*stores_, {{"event", "tab_opened"}, {"received_ms", 100}});
  EXPECT_TRUE(ai_threads_tab_opened_since(*stores_, 100, "anything"));
  stores_ = std::make_unique<ThreadCacheStores>();
  ai_threads_dom_events_push(*stores_, {{"event", "tab_opened"}, {"label", 7}, {"received_ms", 100}});
  EXPECT_TRUE(ai_threads_tab_opened_since(*stores_, 100, "codex"));
  // A received time written as a fraction, a text or a negative number reads as 0.
  for (json received : {json(100.0), json("100"), json(-5)}) {
    stores_ = std::make_unique<ThreadCacheStores>();
    ai_threads_dom_events_push(*stores_, {{"event", "tab_opened"}, {"received_ms", received}});
    EXPECT_FALSE(ai_threads_tab_opened_since(*stores_, 1)) << received;
    EXPECT_TRUE(ai_threads_tab_opened_since(*stores_, 0)) << received;
  }
}

TEST(LabelMatch, ReducesToLettersAndDigitsOfEveryScript) {
  const struct {
    const char* a;
    const char* b;
    bool expected;
  } cases[] = {
      {"Fix login page", "fix-login…", true},
      {"Fix login page", "Fix login page", true},
      {"...", "anything", false},  // empty reduced form
      {"", "", false},
      {"…", "…", false},
      {"Deploy the app", "Refactor parser", false},
      {"Ünïcode", "ünïcode", true},
      {"Ünïcode", "unicode", false},  // accents are letters, not noise
      {"ΟΔΟΣ", "οδος", true},         // a final capital sigma lowers to the final small sigma
      {"ΟΔΟΣ", "οδοσ", false},
      {"ΣΟΦΙΑ", "σοφια", true},       // not final: the ordinary small sigma
      {"修复 登录页面", "登录", true},
      {"Step 3 🚀 done", "step3done", true},
      {"Ⅻ chapter", "xii", false},    // a letter number is kept as itself
      {"Ⅻ chapter", "ⅻ", true},
      {"½ done", "½done", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_threads_label_match(c.a, c.b), c.expected) << c.a << " | " << c.b;
    EXPECT_EQ(ai_threads_label_match(c.b, c.a), c.expected) << c.b << " | " << c.a;
  }
}

TEST(TitlePrefix, CutOffLabelBeginsTheTitle) {
  const struct {
    const char* label;
    const char* title;
    bool expected;
  } cases[] = {
      {"Refactor the pars…", "Refactor the parser for speed", true},
      {"Refactor the parser for speed", "Refactor the pars…", false},
      {"Refactor the pars...", "refactor THE parser", true},
      {"Fix login", "Fix login", true},
      {"", "Fix login", false},
      {"… .", "Fix login", false},
      {"Fix login", "", false},
      {"login", "Fix login page", false},  // inside, but not at the start
      {"Ünïc…", "ünïcode everywhere", true},
      {"ΟΔΟΣ", "οδος προς", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_threads_title_prefix(c.label, c.title), c.expected) << c.label << " | " << c.title;
  }
}

TEST(ComposerRows, KeepsAnswersWhoseComposerIsTrueInOrder) {
  const std::vector<json> answers = {
      {{"composer", true},
       {"title", "Fix login"},
       {"visible", true},
       {"remote_control", true},
       {"webview_id", "wv-1"},
       {"composer_sel", "textarea"},
       {"submit_sel", "button.send"},
       {"busy_ui", true},
       {"conv_id", "c-1"},
       {"has_text", true},
       {"listeners", json::array({"a"})}},
      {{"title", "no composer member"}},
      {{"composer", 1}, {"title", "number, not true"}},
      {{"composer", "true"}},
      {{"composer", false}},
      json("text answer"),
      json(),
      json::array({true}),
      {{"composer", true}},
      {{"composer", true}, {"visible", "true"}, {"has_text", 1}, {"title", 42}, {"conv_id", nullptr}},
  };
  const auto rows = composer_rows(answers);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (ComposerRow{"Fix login", true, true, "wv-1", "textarea", "button.send", true, "c-1", true}));
  EXPECT_EQ(rows[1], ComposerRow{});  // empty texts and false flags
  EXPECT_EQ(rows[2], ComposerRow{});  // mistyped members read as empty or false
  EXPECT_TRUE(composer_rows({}).empty());
}

TEST(ComposerRows, SecondOfThreeWithoutComposerGivesFirstAndThird) {
  const auto rows = composer_rows({{{"composer", true}, {"title", "one"}},
                                   {{"title", "two"}},
                                   {{"composer", true}, {"title", "three"}}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].title, "one");
  EXPECT_EQ(rows[1].title, "three");
}

class PendingQuestionsTest : public ::testing::Test {
 protected:
  void SetUp() override { td::test::fresh_pending_questions(); }
  void TearDown() override { td::test::fresh_pending_questions(); }
};

TEST_F(PendingQuestionsTest, RecordFromToolInput) {
  const auto before = now_ms();
  const json record = ai_threads_question_from_tool_input(base::system_clock(), {{"questions",
                                                            {{{"question", "Which database?"},
                                                              {"header", "DB"},
                                                              {"multiSelect", true},
                                                              {"options",
                                                               {{{"label", "Postgres"}, {"description", "SQL"}},
                                                                "plain text option",
                                                                {{"label", 3}}}}},
                                                             {{"multiSelect", "true"}, {"options", "none"}},
                                                             "not an object"}}});
  EXPECT_GE(record["at_ms"].get<std::uint64_t>(), before);
  EXPECT_LE(record["at_ms"].get<std::uint64_t>(), now_ms());
  const json expected_questions = json::parse(R"([
    {"header":"DB","multi_select":true,"text":"Which database?","options":[
      {"description":"SQL","label":"Postgres"},{"description":"","label":""},{"description":"","label":""}]},
    {"header":"","multi_select":false,"options":[],"text":""},
    {"header":"","multi_select":false,"options":[],"text":""}])");
  EXPECT_EQ(record["questions"], expected_questions);
  // Members in ascending name order at every level.
  EXPECT_EQ(record.dump().substr(0, 8), R"({"at_ms")");
  EXPECT_NE(record.dump().find(R"({"header":"DB","multi_select":true,"options":[{"description":"SQL","label")"),
            std::string::npos);

  for (const json& input : {json(), json::object(), json({{"questions", "x"}}), json::array()}) {
    const json empty = ai_threads_question_from_tool_input(base::system_clock(), input);
    EXPECT_EQ(empty["questions"], json::array()) << input;
    EXPECT_GE(empty["at_ms"].get<std::uint64_t>(), before);
  }
}

TEST_F(PendingQuestionsTest, SetReplacesRemovesAndCopies) {
  EXPECT_EQ(ai_threads_questions_pending(), json::object());
  ai_threads_question_set("S1", json{{"at_ms", 1}, {"questions", json::array()}});
  ai_threads_question_set("S1", json{{"at_ms", 2}, {"questions", json::array()}});
  ai_threads_question_set("S2", json{{"at_ms", 3}});
  const json pending = ai_threads_questions_pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending["S1"]["at_ms"], 2);  // the second question replaced the first
  ai_threads_question_set("absent", std::nullopt);
  EXPECT_EQ(ai_threads_questions_pending(), pending);
  ai_threads_question_set("S1", std::nullopt);
  EXPECT_EQ(ai_threads_questions_pending(), json({{"S2", {{"at_ms", 3}}}}));
}

TEST_F(PendingQuestionsTest, KeepsAtMostTheNewestKeys) {
  for (std::size_t i = 0; i < kPendingQuestionsMax; ++i) ai_threads_question_set("s" + std::to_string(i), json(i));
  EXPECT_EQ(ai_threads_questions_pending().size(), kPendingQuestionsMax);
  // Setting s0 again makes it the newest: the next new key drops s1, the oldest left.
  ai_threads_question_set("s0", json("again"));
  ai_threads_question_set("new", json("new"));
  const json pending = ai_threads_questions_pending();
  EXPECT_EQ(pending.size(), kPendingQuestionsMax);
  EXPECT_EQ(pending["s0"], "again");
  EXPECT_TRUE(pending.contains("new"));
  EXPECT_FALSE(pending.contains("s1"));
  EXPECT_TRUE(pending.contains("s2"));
}

TEST_F(PendingQuestionsTest, HookEventsSetAndClearByTheConversationsSessionId) {
  const json ask = {{"session_id", "S1"},
                    {"tool_name", "AskUserQuestion"},
                    {"tool_input", {{"questions", {{{"question", "Go?"}}}}}}};
  ai_threads_question_on_hook(base::system_clock(), "PreToolUse", ask);
  json pending = ai_threads_questions_pending();
  ASSERT_TRUE(pending.contains("S1"));  // the bare session id, no agent-kind prefix
  EXPECT_EQ(pending["S1"]["questions"][0]["text"], "Go?");

  ai_threads_question_on_hook(base::system_clock(), "PreToolUse", {{"conversationId", "C2"}, {"tool_name", "AskUserQuestion"}});
  EXPECT_EQ(ai_threads_questions_pending()["C2"]["questions"], json::array());  // no tool_input

  // Other tools, other events and payloads without a session id change nothing.
  ai_threads_question_on_hook(base::system_clock(), "PostToolUse", {{"session_id", "S1"}, {"tool_name", "Bash"}});
  ai_threads_question_on_hook(base::system_clock(), "Notification", {{"session_id", "S1"}, {"tool_name", "AskUserQuestion"}});
  ai_threads_question_on_hook(base::system_clock(), "Stop", {{"tool_name", "AskUserQuestion"}});
  ai_threads_question_on_hook(base::system_clock(), "Stop", json("S1"));
  EXPECT_EQ(ai_threads_questions_pending().size(), 2u);

  ai_threads_question_on_hook(base::system_clock(), "PostToolUse", {{"session_id", "S1"}, {"tool_name", "AskUserQuestion"}});
  ai_threads_question_on_hook(base::system_clock(), "Stop", {{"conversationId", "C2"}});
  EXPECT_EQ(ai_threads_questions_pending(), json::object());
}

TEST(OpenAsTerminal, ExplicitChoiceWinsOverTheSettings) {
  const json terminal = {{"open_as", {{"codex", "terminal"}}}};
  const json defaults = ai_threads_settings_defaults();
  const struct {
    const json* settings;
    const char* ai;
    std::optional<std::string> choice;
    bool expected;
  } cases[] = {
      {&terminal, "codex", std::nullopt, true},
      {&terminal, "claude", std::nullopt, false},
      {&terminal, "codex", "tab", false},  // the choice is not checked against the settings
      {&terminal, "codex", "Terminal", false},
      {&terminal, "codex", "terminal ", false},
      {&defaults, "codex", "terminal", true},
      {&defaults, "codex", std::nullopt, false},
      {&defaults, "claude", std::nullopt, false},
      {&defaults, "kimi", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_open_as_terminal(*c.settings, c.ai, c.choice), c.expected) << c.ai << " " << c.choice.value_or("-");
  }
  for (const json& odd : {json::object(), json({{"open_as", "terminal"}}), json({{"open_as", {{"codex", 1}}}}),
                          json::array()}) {
    EXPECT_FALSE(ai_open_as_terminal(odd, "codex", std::nullopt)) << odd;
  }
}

TEST(CodexShellArgv, ProgramPathAndNoDaemonFromTheProbe) {
  using Args = std::vector<std::string>;
  const struct {
    const char* answer;
    std::optional<CodexLaunch> expected;
  } cases[] = {
      {"/usr/local/bin/codex\nCODEX-NO-DAEMON\n", CodexLaunch{"/usr/local/bin/codex", Args{"--no-daemon"}}},
      {"/usr/local/bin/codex\n", CodexLaunch{"/usr/local/bin/codex", Args{}}},
      {"  /opt/codex/bin/codex  \r\n\tCODEX-NO-DAEMON\r\n", CodexLaunch{"/opt/codex/bin/codex", Args{"--no-daemon"}}},
      {"\n\nbin/codex\n/home/u/.local/bin/codex\n/usr/bin/codex", CodexLaunch{"/home/u/.local/bin/codex", Args{}}},
      {"CODEX-NO-DAEMON\n/usr/bin/codex", CodexLaunch{"/usr/bin/codex", Args{"--no-daemon"}}},
      {"/usr/bin/codex\ncodex-no-daemon\nCODEX-NO-DAEMON yes", CodexLaunch{"/usr/bin/codex", Args{}}},
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
      {"codex\n./bin/codex\nCODEX-NO-DAEMON\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_shell_argv(c.answer), c.expected) << c.answer;
}

// Each record holds the moment of its own last tab action: a note in one leaves another empty.
TEST(TabActionMark, RecordsTheMomentOfItsOwnLastTabAction) {
  TabActions mine;
  const TabActions other;
  EXPECT_EQ(mine.last_ms(), 0u);
  const auto before = now_ms();
  mine.note(base::system_clock());
  const auto first = mine.last_ms();
  EXPECT_GE(first, before);
  EXPECT_LE(first, now_ms());
  EXPECT_EQ(other.last_ms(), 0u);
}

}  // namespace
}  // namespace td::ai
