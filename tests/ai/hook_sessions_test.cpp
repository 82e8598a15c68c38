// The hook session registry and the Claude session records, with a clock moved by hand.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/shared_stores.h"
#include "job_clock_fixture.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

class HookSessionTest : public test::JobClockTest {};

TEST_F(HookSessionTest, TheTurnFlagFollowsTheHooks) {
  for (const char* open : {"UserPromptSubmit", "PreToolUse", "PostToolUse", "BeforeTool", "AfterTool", "BeforeAgent",
                           "PreInvocation"}) {
    EXPECT_TRUE(hook_turn_state(false, open)) << open;
  }
  for (const char* close : {"Stop", "SessionEnd", "AfterAgent"}) EXPECT_FALSE(hook_turn_state(true, close)) << close;
  for (const char* other : {"SessionStart", "Notification", "Question", "Answered", "PostInvocation", "stop"}) {
    EXPECT_TRUE(hook_turn_state(true, other)) << other;
    EXPECT_FALSE(hook_turn_state(false, other)) << other;
  }
}

TEST_F(HookSessionTest, FortyOneSessionsPushOutTheFirst) {
  for (int i = 0; i < 41; ++i) ai_threads_recent_hook_session_note(clock_, "claude", "s" + std::to_string(i), "SessionStart");
  auto table = ai_threads_hook_sessions();
  ASSERT_EQ(table.size(), 40u);
  EXPECT_EQ(table.front().sid, "s1");
  EXPECT_EQ(table.back().sid, "s40");
  // A further hook of a listed session updates it in place.
  advance(7);
  ai_threads_recent_hook_session_note(clock_, "codex", "s5", "UserPromptSubmit");
  table = ai_threads_hook_sessions();
  ASSERT_EQ(table.size(), 40u);
  EXPECT_EQ(table[4].sid, "s5");
  EXPECT_EQ(table[4].ai, "claude");  // the kind that created it
  EXPECT_EQ(table[4].first_hook, "SessionStart");
  EXPECT_EQ(table[4].first_ms, now() - 7);
  EXPECT_EQ(table[4].last_hook, "UserPromptSubmit");
  EXPECT_EQ(table[4].last_ms, now());
  EXPECT_TRUE(table[4].in_turn);
}

TEST_F(HookSessionTest, BusyListsSessionsMidTurnForThirtyMinutes) {
  ai_threads_recent_hook_session_note(clock_, "claude", "stopped-first", "Stop");
  ai_threads_recent_hook_session_note(clock_, "codex", "tool-first-session", "PreToolUse");
  ai_threads_recent_hook_session_note(clock_, "kimi", "k1", "UserPromptSubmit");
  ai_threads_recent_hook_session_note(clock_, "kimi", "k1", "Notification");
  ai_threads_recent_hook_session_note(clock_, "claude", "ça-va-bien-merci", "UserPromptSubmit");
  EXPECT_EQ(ai_threads_hook_busy(clock_), (Strings{"codex tool-fir", "kimi k1", "claude ça-va-bi"}));
  ai_threads_recent_hook_session_note(clock_, "kimi", "k1", "Stop");
  EXPECT_EQ(ai_threads_hook_busy(clock_), (Strings{"codex tool-fir", "claude ça-va-bi"}));

  advance(kBusyWindowMs - 1);
  EXPECT_EQ(ai_threads_hook_busy(clock_).size(), 2u);  // 1,799,999 ms old: still working
  advance(1);
  EXPECT_TRUE(ai_threads_hook_busy(clock_).empty());  // 1,800,000 ms: no longer
  ai_threads_recent_hook_session_note(clock_, "claude", "ça-va-bien-merci", "PostToolUse");
  EXPECT_EQ(ai_threads_hook_busy(clock_), Strings{"claude ça-va-bi"});
}

TEST_F(HookSessionTest, AnAntigravityTurn) {
  ai_threads_recent_hook_session_note(clock_, "antigravity", "ag", "UserPromptSubmit");
  ai_threads_recent_hook_session_note(clock_, "antigravity", "ag", "PostInvocation");
  EXPECT_EQ(ai_threads_hook_busy(clock_), Strings{"antigravity ag"});
  ai_threads_recent_hook_session_note(clock_, "antigravity", "ag", "Stop");
  EXPECT_TRUE(ai_threads_hook_busy(clock_).empty());
}

TEST_F(HookSessionTest, RecentSinceCountsOnlySessionsThatBeganSince) {
  const std::uint64_t t0 = now();
  ai_threads_recent_hook_session_note(clock_, "claude", "mid-turn", "PreToolUse");
  EXPECT_FALSE(ai_threads_recent_hook_since("claude", t0));
  advance(10);
  ai_threads_recent_hook_session_note(clock_, "claude", "fresh", "UserPromptSubmit");
  EXPECT_TRUE(ai_threads_recent_hook_since("claude", t0 + 10));
  EXPECT_FALSE(ai_threads_recent_hook_since("claude", t0 + 11));
  EXPECT_FALSE(ai_threads_recent_hook_since("codex", t0));
}

TEST_F(HookSessionTest, ClaudeRecordsKeepOnePerSessionNewestFirst) {
  ai_claude_session_record(clock_, "", "/t", std::nullopt, std::nullopt, "hook");
  EXPECT_TRUE(ai_claude_sessions_list(50).empty());

  ai_claude_session_record(clock_, "a", "/home/u/.claude/projects/p/a.jsonl", "/home/u/p", "startup", "hook");
  ai_claude_session_record(clock_, "b", std::nullopt, std::nullopt, std::nullopt, "run-prompt");
  advance(3);
  ai_claude_session_record(clock_, "a", std::nullopt, std::nullopt, "resume", "velk-vscode");
  const auto list = ai_claude_sessions_list(50);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], json({{"at_ms", now()},
                           {"cwd", "/home/u/p"},
                           {"session_id", "a"},
                           {"source", "resume"},
                           {"transcript_path", "/home/u/.claude/projects/p/a.jsonl"},
                           {"via", "velk-vscode"}}));
  EXPECT_EQ(list[1]["session_id"], "b");
  EXPECT_TRUE(list[1]["transcript_path"].is_null());
  EXPECT_TRUE(list[1]["source"].is_null());

  for (int i = 0; i < 200; ++i) ai_claude_session_record(clock_, "n" + std::to_string(i), std::nullopt, std::nullopt, std::nullopt, "hook");
  const auto full = ai_claude_sessions_list(1000);
  ASSERT_EQ(full.size(), kClaudeSessionsKept);
  EXPECT_EQ(full.front()["session_id"], "n199");
  EXPECT_EQ(full.back()["session_id"], "n0");
  ai_claude_session_record(clock_, "n0", std::nullopt, std::nullopt, std::nullopt, "hook");
  EXPECT_EQ(ai_claude_sessions_list(1000).size(), kClaudeSessionsKept);
  EXPECT_EQ(ai_claude_sessions_list(3).size(), 3u);
}

TEST_F(HookSessionTest, AdoptionTakesTheNewestFreshUnclaimedHookSession) {
  const std::uint64_t since = now();
  set_now(since - kAdoptSessionSlackMs - 1);
  ai_claude_session_record(clock_, "too-old", std::nullopt, std::nullopt, "startup", "hook");
  set_now(since - kAdoptSessionSlackMs);
  ai_claude_session_record(clock_, "edge", std::nullopt, std::nullopt, std::nullopt, "hook");
  set_now(since + 100);
  ai_claude_session_record(clock_, "claimed", std::nullopt, std::nullopt, "startup", "hook");
  ai_claude_session_record(clock_, "resumed", std::nullopt, std::nullopt, "resume", "hook");
  ai_claude_session_record(clock_, "compacted", std::nullopt, std::nullopt, "compact", "hook");
  ai_claude_session_record(clock_, "tab-stream", std::nullopt, std::nullopt, "startup", "velk-vscode");
  ai_claude_session_record(clock_, "headless", std::nullopt, std::nullopt, "backend", "run-prompt");
  ai_job_open(jobs_, clock_, "other", {});
  ai_threads_job_patch(jobs_, "other", {{"sid", "claimed"}});
  ai_job_open(jobs_, clock_, "tab", {{"new", true}});

  advance(400);
  ai_threads_job_adopt_recent_session(jobs_, clock_, "tab", since);
  json job = *ai_threads_backend_job(jobs_, "tab");
  EXPECT_EQ(job["sid"], "edge");
  EXPECT_EQ(job["identified_via"], "adopted");
  EXPECT_EQ(job["identified_ms"], 500);

  // Now "edge" is claimed too, and only the too-old record is left.
  ai_job_open(jobs_, clock_, "tab2", {{"new", true}});
  ai_threads_job_adopt_recent_session(jobs_, clock_, "tab2", since);
  EXPECT_FALSE(ai_threads_backend_job(jobs_, "tab2")->contains("sid"));
}

}  // namespace
}  // namespace td::ai
