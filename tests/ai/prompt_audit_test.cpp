// The compose-box audit: the prefix rules and the frame count as tables, POST /editor/audit-prompt
// over real HTTP with no editor, and the audit in a real web view over chat fixtures
// (tests/fixtures/ai/audit). Beside it, the prompt library behind GET /ai-threads/prompts.

#include "ai/inject/prompt_audit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/prompt_library.h"
#include "control/dispatch_harness.h"
#include "net/loopback_test_support.h"
#include "support/requirement.h"
#include "webview/webview_test_support.h"
#include "fixture_pages.h"
#include "support/installed_frame_bus.h"

namespace td::ai {
namespace {

using nlohmann::json;
using test::run_async;

// Both the table test and the route test compare answers with this text in full, so a change to
// the wording of the hint must be made here too.
constexpr const char* kAuditNote =
    "0 = the prompt is nowhere (submitted or never typed); 1 = exactly one compose box holds it (expected mid-type); "
    "2+ = DOUBLE-TYPE DETECTED, clear the strays before submitting.";

// White space is cleaned first and the length cut comes second. The cases pin that order: the cut
// result is not trimmed again.
TEST(AuditPrefixTest, WordsJoinedBySingleBlanksAndCutAt48Characters) {
  // 47 letters, a blank and 52 letters make 100 characters. The 48th is the blank, so the expected
  // text keeps it at its end.
  const std::string hundred = std::string(47, 'a') + " " + std::string(52, 'b');
  struct Case {
    const char* name;
    std::string prefix;
    std::string sought;
  };
  // The literals in the second case are split because a hex escape takes in every hex digit after
  // it: written in one piece, \xA0 followed by c would be read as a single, longer escape.
  const Case cases[] = {
      {"blanks, doubles and a line break", "  hello   world\n again", "hello world again"},
      {"tabs, CR and Unicode spaces", "a\t\r\nb\xC2\xA0" "c\xE2\x80\x83" "d", "a b c d"},
      {"only white space", " \n\t ", ""},
      {"100 characters: the first 48, ending on the blank", hundred, std::string(47, 'a') + " "},
  };
  for (const Case& c : cases) EXPECT_EQ(audit_prefix(c.prefix), c.sought) << c.name;
  // Characters, not bytes: 48 two-byte letters.
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "\xC3\xA9";
  // Each letter is two bytes, so 50 of them are 100 bytes and the first 48 end at byte 96. A cut
  // by bytes would keep only 24 letters.
  EXPECT_EQ(audit_prefix(accents), accents.substr(0, 96));
}

TEST(AuditAnswerTest, CountsFramesWhoseCensusFoundThePrefix) {
  // Only the first and the last row count. Between them stand a census that found nothing, an
  // empty answer, one that is not JSON and one whose with_prefix is text rather than a number;
  // none of these may raise the count or make the call fail.
  const std::vector<webview::CollectedAnswer> rows = {
      {"framebus", 3, "http://localhost:1", R"({"inputs":1,"buttons":1,"with_prefix":2,"texts":[]})"},
      {"framebus", 4, "http://localhost:1", R"({"inputs":1,"buttons":0,"with_prefix":0,"texts":[]})"},
      {"framebus", 5, "http://localhost:2", ""},
      {"framebus", 6, "http://localhost:2", "not json"},
      {"framebus", 7, "http://localhost:2", R"({"with_prefix":"1"})"},
      {"framebus", -9, "vscode-webview://x", R"({"inputs":0,"buttons":0,"with_prefix":1,"texts":[]})"},
  };
  // Frames are counted, not boxes: with_prefix is 2 in one row and 1 in another, yet the result is
  // 2 and not 3. The contexts keep the order of the rows, and a negative ctx is passed on
  // unchanged.
  EXPECT_EQ(audit_answer("hello", rows),
            json({{"ok", true},
                  {"prefix", "hello"},
                  {"contexts_containing", 2},
                  {"contexts", {{{"ctx", 3}, {"origin", "http://localhost:1"}}, {{"ctx", -9}, {"origin", "vscode-webview://x"}}}},
                  {"_hints", {{"note", kAuditNote}}}}));
  // With no rows the list must still be an empty array; a default-made json value would be null.
  EXPECT_EQ(audit_answer("x", {})["contexts"], json::array());
}

class PromptRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { install_prompt_routes(frames_); }
  // The frames the routes evaluate in: the ones the fixture installs.
  const webview::FrameBus frames_ = td::test::installed_frame_bus();

  // A refusal also comes with status 200, so this check holds for good and bad bodies alike, and
  // callers tell them apart by the "ok" field.
  json post(const std::string& body) {
    const test::Reply reply = harness_.post("/editor/audit-prompt", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    return reply.json();
  }
  test::DispatchHarness harness_;
};

TEST_F(PromptRoutesTest, WithoutAnEditorThePromptIsNowhere) {
  // In the raw string \n stays a backslash and an n, which the JSON parser turns into the line
  // break that the prefix rules then fold into a blank.
  const json answer = post(R"({"prefix":"  hello   world\n again"})");
  EXPECT_EQ(answer, json({{"ok", true},
                          {"prefix", "hello world again"},
                          {"contexts_containing", 0},
                          {"contexts", json::array()},
                          {"_hints", {{"note", kAuditNote}}}}));
}

TEST_F(PromptRoutesTest, AMissingPrefixIsRefused) {
  // The last body has a prefix that is not empty as sent but has nothing left once its white space
  // is cleaned, so it is refused like a missing one.
  for (const char* body : {"", "not json", "[]", "{}", R"({"prefix":5})", R"({"prefix":null})", R"({"prefix":""})",
                           R"({"prefix":" \n\t "})"}) {
    EXPECT_EQ(post(body), json({{"ok", false}, {"error", "missing 'prefix'"}})) << body;
  }
}

TEST_F(PromptRoutesTest, TheLibraryIsFixed) {
  const test::Reply reply = harness_.get("/ai-threads/prompts");
  ASSERT_EQ(reply.status, 200);
  const json library = reply.json();
  EXPECT_EQ(library, ai_threads_prompt_library());
  // Two calls must give equal values: nothing in the library may vary from call to call, such as a
  // time or a counter.
  EXPECT_EQ(ai_threads_prompt_library(), ai_threads_prompt_library());
  EXPECT_EQ(library["ok"], true);
  ASSERT_EQ(library["prompts"].size(), 1u);
  const json& entry = library["prompts"][0];
  EXPECT_EQ(entry["id"], "self-identify");
  EXPECT_EQ(entry["label"], "Self identify");
  // The general prompt is the Claude wording, so the two entries have to be changed together.
  EXPECT_EQ(entry["prompt"], entry["by_ai"]["claude"]);
  EXPECT_EQ(entry["by_ai"].size(), 3u);
  EXPECT_TRUE(entry["by_ai"]["codex"].get<std::string>().find("Codex") != std::string::npos);
  EXPECT_TRUE(entry["by_ai"]["kimi"].get<std::string>().find("Kimi") != std::string::npos);
  EXPECT_TRUE(entry["prompt"].get<std::string>().starts_with("What is your thread name, pid, jsonl file,"));
  EXPECT_TRUE(entry["prompt"].get<std::string>().ends_with("url to find you on the web?"));
  EXPECT_TRUE(library["_hints"]["note"].get<std::string>().starts_with("POST /ai-threads/run-prompt {prompt, tid}"));
}

// The audit over real chat frames.
class AuditPageTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one server and one window and must not change the
  // pages.
  static void SetUpTestSuite() {
    const auto page = [](const char* name) { return test::ai_fixture(std::string("audit/") + name); };
    const test::FixturePages pages = test::open_fixture_pages(
        {{"/", page("workbench.html")},
         {"/stable-abc/claude-box.html", page("claude-box.html")},
         {"/stable-abc/claude-textarea.html", page("claude-textarea.html")},
         {"/stable-abc/claude-case.html", page("claude-case.html")},
         {"/stable-abc/kimi.html", page("kimi.html")}},
        {.label = "td-audit"});
    server_ = pages.server;
    window_ = pages.window;
    // Without a window there is nothing to wait for, and a wait for four pages could not be met.
    if (window_) {
      const std::string ours = fmt::format("http://localhost:{}/stable-abc/", server_->port());
      // The audit sees only what is loaded, so it must not start before all four chat pages are
      // there. The workbench page is served at "/" and does not match the prefix, so it is not
      // among the four.
      test::wait_pages_loaded([&](const std::string& url) { return url.starts_with(ours); }, 4);
    }
  }
  void SetUp() override {
    if (!window_) TD_REQUIREMENT_MISSING() << "needs a display (the test script runs the tests under xvfb-run)";
  }
  static json audit(const std::string& prefix) { return run_async(esm_audit_prompt(td::test::installed_frame_bus(), prefix)); }

  // Static because the suite's setup has no fixture object, and each test gets a new one. A null
  // window_ is how SetUp learns that no window could be opened.
  static inline test::PageServer* server_ = nullptr;
  static inline std::shared_ptr<shell::Window>* window_ = nullptr;
};

TEST_F(AuditPageTest, CountsTheClaudeFramesHoldingThePrefix) {
  const std::string origin = fmt::format("http://localhost:{}", server_->port());
  // The frame with one box found by two selectors counts once; another letter case and another
  // agent's box do not count.
  const json found = audit("  hello   world\n again");
  EXPECT_EQ(found["prefix"], "hello world again");
  EXPECT_EQ(found["contexts_containing"], 2) << found.dump();
  ASSERT_EQ(found["contexts"].size(), 2u) << found.dump();
  for (const json& context : found["contexts"]) {
    EXPECT_EQ(context["origin"], origin);
    EXPECT_TRUE(context["ctx"].is_number_integer());
  }
  // All the pages come from one server and share an origin, so only ctx shows that these are two
  // frames and not one listed twice.
  EXPECT_NE(found["contexts"][0]["ctx"], found["contexts"][1]["ctx"]);
  // Only the box with the longer text holds these words.
  EXPECT_EQ(audit("Please hello world again and")["contexts_containing"], 1);
  EXPECT_EQ(audit("nowhere typed")["contexts_containing"], 0);
}

}  // namespace
}  // namespace td::ai
