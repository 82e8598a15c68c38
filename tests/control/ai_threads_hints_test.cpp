// The advice /ai-threads answers leave with: chosen by the failure's error first, then the path.

#include "control/ai_threads_hints.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_message.h"

namespace td::control {
namespace {

using nlohmann::json;

TEST(AiThreadsHints, TheHintTable) {
  // One row is a call's path and the answer it got, with the hint expected for them; the note is
  // matched by its beginning, the related routes in full and in order.
  struct Case {
    std::string path;
    json answer;
    std::string note_start;  // empty: no hint
    json related;
  };
  // The first six rows are chosen by their error text, also when it sits under "inject". A failure
  // with no known error, or one that is not a string (the 3), falls to its path's own advice, and
  // a path without any gets "Call failed.". A success is hinted on two paths only. The last two
  // rows show that "ok" has to be the boolean: absent, or the string "false", it does not count as
  // a failure.
  const std::vector<Case> cases{
      {"/ai-threads/close", {{"ok", false}, {"error", "AI Threads is not active"}}, "AI Threads is parked",
       {"/ai-threads/new", "/ai-threads/run-prompt"}},
      {"/ai-threads", {{"ok", false}, {"error", "workbench busy"}}, "The editor could not be walked",
       {"/ai-threads?fresh=1", "/ai-threads/walk-report"}},
      {"/ai-threads/x", {{"ok", false}, {"inject", {{"error", "it timed out"}}}}, "The editor did not answer",
       {"/ai-threads/walk-report", "/ai-threads?fresh=1"}},
      {"/ai-threads/run-prompt", {{"ok", false}, {"error", "missing 'tid'"}}, "Required field missing",
       {"/_manifest", "/ai-threads", "/ai-threads/history"}},
      {"/ai-threads/name", {{"ok", false}, {"error", "thread has no identity"}}, "This thread has no identity",
       {"/ai-threads/run-prompt", "/ai-threads/new"}},
      {"/ai-threads/new", {{"ok", false}, {"error", "nothing was sent"}}, "The editor could not open",
       {"/ai-threads/walk-report"}},
      {"/ai-threads/resume", {{"ok", false}}, "Resume refuses", {"/ai-threads/history", "/ai-threads"}},
      {"/ai-threads/close", {{"ok", false}, {"error", 3}}, "Close verifies", {"/ai-threads?fresh=1"}},
      {"/ai-threads/focus", {{"ok", false}}, "Call failed.", {"/_manifest", "/ai-threads/walk-report"}},
      {"/ai-threads/run-prompt/status", {{"ok", true}}, "delivered_to is ground truth",
       {"/ai-threads", "/ai-threads/history"}},
      {"/ai-threads/wait", {{"ok", true}}, "Long-poll returned", {"/ai-threads"}},
      {"/ai-threads", {{"ok", true}}, "", nullptr},
      {"/ai-threads/close", {{"closed", true}}, "", nullptr},
      {"/ai-threads/close", {{"ok", "false"}}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.answer.dump());
    auto hint = ai_threads_hint_for(c.path, c.answer);
    // The expected absence ends the row here, since reading the note of an empty hint below would
    // be undefined.
    if (c.note_start.empty()) {
      EXPECT_FALSE(hint);
      continue;
    }
    ASSERT_TRUE(hint);
    EXPECT_TRUE((*hint)["note"].get<std::string>().starts_with(c.note_start)) << (*hint)["note"];
    EXPECT_EQ((*hint)["related"], c.related);
    // Two members means note and related and nothing besides, so an added member has to be entered
    // in this table too.
    EXPECT_EQ(hint->size(), 2u);
  }
}

TEST(AiThreadsHints, TheServerAddsTheTablesAdvice) {
  // The table is put in its slot for the length of this test, so the enriching below has advice to
  // draw on.
  const base::ScopedInstall<AiThreadsHints> table(ai_threads_hints(), AiThreadsHints{&ai_threads_hint_for});
  net::Response response;
  response.headers.add("content-type", "application/json");
  response.body = R"({"ok":false,"error":"workbench busy"})";
  const auto enriched = ai_threads_enrich_hints("/ai-threads", response);
  const json body = json::parse(enriched.body);
  EXPECT_TRUE(body["_hints"]["note"].get<std::string>().starts_with("The editor could not be walked"));
  // The body has grown by the hints, so a length stated for the old body would be wrong; the
  // enriched response carries none.
  EXPECT_FALSE(enriched.headers.get("content-length"));
}

}  // namespace
}  // namespace td::control
