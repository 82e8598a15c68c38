#pragma once

// A wall clock the prompt-job tests move by hand, installed for one test and every store reset.

#include <atomic>
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "core/ai/job_state/claude_session_records.h"
#include "core/ai/job_state/hook_sessions.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/pending_questions.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_lookup.h"
#include "base/slot.h"

// In td::test rather than a nested td::ai::test, which would hide td::test from every td::ai
// source compiled beside one that includes this.
namespace td::test {

class JobClockTest : public ::testing::Test {
 protected:
  JobClockTest() { reset(); }
  ~JobClockTest() override { reset(); }

  static void reset() {
    ai::reset_job_table_for_tests();
    ai::reset_hook_sessions_for_tests();
    ai::reset_claude_sessions_for_tests();
    ai::reset_pending_questions_for_tests();
    ai::reset_shared_stores_for_tests();
    ai::reset_sid_aliases_for_tests();
  }

  void set_now(std::uint64_t ms) { now_->store(ms); }
  void advance(std::uint64_t ms) { now_->fetch_add(ms); }
  std::uint64_t now() const { return now_->load(); }

  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  base::ScopedInstall<ai::JobClock> clock_{ai::job_clock(), ai::JobClock{.now_ms = [now = now_] { return now->load(); }}};
};

}  // namespace td::test
