#pragma once

// A clock the prompt-job tests move by hand and a job table of their own, handed to what stamps and
// moves the jobs, and every other store reset.

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "core/ai/job_state/claude_session_records.h"
#include "support/job_tables.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/pending_questions.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_lookup.h"
#include "net/loopback_test_support.h"
#include "support/test_clock.h"
#include "support/fresh_stores.h"

// In td::test rather than a nested td::ai::test, which would hide td::test from every td::ai
// source compiled beside one that includes this.
namespace td::test {

class JobClockTest : public ::testing::Test {
 protected:
  JobClockTest() { reset(); }
  ~JobClockTest() override { reset(); }

  static void reset() {
    td::test::fresh_hook_sessions();
    td::test::fresh_claude_sessions();
    td::test::fresh_pending_questions();
    td::test::fresh_shared_stores();
    td::test::fresh_sid_aliases();
  }

  void set_now(std::uint64_t ms) { clock_.set_wall(base::WallTime(std::chrono::milliseconds(ms))); }
  void advance(std::uint64_t ms) { clock_.advance(std::chrono::milliseconds(ms)); }
  std::uint64_t now() const { return clock_.unix_ms(); }

  // The test's folders, set before the table below reads its configuration folder from them.
  const std::filesystem::path& folders_ = td::test::test_dir();
  // The test's own prompt jobs, handed to what reads and moves them.
  base::Guarded<ai::JobTable> jobs_ = td::test::process_job_table();
  // Moved only by the test: nothing waits on it.
  TestClock clock_{TestClock::Mode::manual, base::WallTime(std::chrono::milliseconds(1'700'000'000'000))};
};

}  // namespace td::test
