/*
 * Exercises the older step store in setup-steps.json beside the workspace store in
 * setup-steps-workspace.json. Tests seed one or both files, call the store functions and read back
 * the files, the emitted events and the log. Functions under legacy work on the first file, while
 * the unqualified load_state and derived_setup_state_wsl show the second. Rollback has to change
 * both stores together, whereas the startup reconcile only reports and must leave its file as it
 * was.
 */
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/setup/store/derived_state.h"
#include "core/setup/store/legacy_reconcile.h"
#include "core/setup/store/legacy_store.h"
#include "core/setup/store/rfc3339_time.h"
#include "core/setup/store/step_store.h"
#include "setup_fixture.h"

namespace td::setup {
namespace {

using testing::SetupTest;

class LegacyStore : public SetupTest {};

// Formats a UTC time relative to now; a negative offset lies in the past. It reads the real clock,
// as do the functions under test, so 60 seconds leaves ample room for a slow run.
std::string in(std::chrono::seconds offset) { return rfc3339_utc(std::chrono::system_clock::now() + offset); }

// Loading reads the old file but writes nothing. The first set_step saves the whole loaded state
// under the new name, so ensure-wsl survives although only os-baseline was set.
TEST_F(LegacyStore, FallsBackToTheOldFileUntilSaved) {
  write_json("install-steps.json", store({{"ensure-wsl", "done"}}));
  EXPECT_TRUE(legacy::load_state().contains("ensure-wsl"));
  EXPECT_TRUE(legacy::load_state().contains("ensure-wsl"));
  EXPECT_FALSE(exists("setup-steps.json"));
  legacy::set_step("os-baseline", StepStatus::done, "x");
  EXPECT_TRUE(read_json("setup-steps.json").contains("ensure-wsl"));
  size_t lines = 0;
  // Counts occurrences: find moves the position to a match and the increment steps past its start,
  // so the same one is not found twice.
  for (size_t at = 0; (at = log_text().find("[setup-steps] migrated state from legacy install-steps.json", at)) !=
                      std::string::npos;
       ++at) {
    ++lines;
  }
  // Two direct loads plus the one inside set_step, which still finds no new file. Reading
  // setup-steps.json afterwards adds no line.
  EXPECT_EQ(lines, 3u);
}

TEST_F(LegacyStore, SetStepKeepsBlockAndPercent) {
  // A step absent from the store is created with defaults: percent -1 and three attempts at most.
  legacy::set_step("new-step", StepStatus::running, "");
  EXPECT_EQ(legacy::load_state().at("new-step").percent, -1);
  EXPECT_EQ(legacy::load_state().at("new-step").max_attempts, 3u);
  write("setup-steps.json", R"({"ensure-wsl": {"status": "blocked", "output": "", "blocked_reason": "reboot-pending",
    "blocked_metadata": {"snoozed_until": "2099-01-01T00:00:00Z"}}})");
  // Setting a blocked step to blocked again passes no reason or metadata, so both must be carried
  // over from the stored entry; losing them would also lose the snooze.
  legacy::set_step("ensure-wsl", StepStatus::blocked, "again");
  const auto state = legacy::load_state().at("ensure-wsl");
  EXPECT_EQ(state.blocked_reason, "reboot-pending");
  EXPECT_EQ(state.blocked_metadata, nlohmann::json({{"snoozed_until", "2099-01-01T00:00:00Z"}}));
}

// The answer follows the fixed step order, not the file. With no file ensure-workspace is first;
// once it is done, wait-codeserver takes over; with all steps done no step qualifies, not even
// open-welcome.
TEST_F(LegacyStore, FirstUnfinishedStep) {
  EXPECT_TRUE(legacy::is_first_unfinished_step("ensure-workspace"));
  EXPECT_FALSE(legacy::is_first_unfinished_step("wait-codeserver"));
  write_json("setup-steps.json", store({{"ensure-workspace", "done"}}));
  EXPECT_FALSE(legacy::is_first_unfinished_step("ensure-workspace"));
  EXPECT_TRUE(legacy::is_first_unfinished_step("wait-codeserver"));
  write_json("setup-steps.json", all_done());
  EXPECT_FALSE(legacy::is_first_unfinished_step("open-welcome"));
}

TEST_F(LegacyStore, Snooze) {
  struct Case {
    nlohmann::json metadata;
    bool snoozed;
  };
  // Only a valid time still ahead counts as a snooze. The 2099 value lies in the future but has no
  // UTC offset, so it is not accepted, and text that is no time, a number or a missing member also
  // reads as not snoozed.
  for (const Case& c : {Case{{{"snoozed_until", in(std::chrono::seconds(60))}}, true},
                        Case{{{"snoozed_until", in(std::chrono::seconds(-1))}}, false},
                        Case{{{"snoozed_until", "tomorrow"}}, false}, Case{{{"snoozed_until", "2099-01-01T00:00:00"}}, false},
                        Case{{{"snoozed_until", 5}}, false}, Case{nlohmann::json::object(), false}}) {
    StepState state;
    state.status = StepStatus::blocked;
    state.blocked_metadata = c.metadata;
    EXPECT_EQ(legacy::is_blocked_step_snoozed(state, base::system_clock()), c.snoozed) << c.metadata.dump();
  }
  // A default state carries no snooze time, and asking about it must simply answer false.
  StepState plain;
  EXPECT_FALSE(legacy::is_blocked_step_snoozed(plain, base::system_clock()));
}

TEST_F(LegacyStore, RollbackResetsBothStoresAndAnnouncesEachStep) {
  // The two stores disagree on purpose: open-welcome is already pending here but done in the
  // workspace store.
  write_json("setup-steps.json", store({{"activate-editor", "done"}, {"verify-setup", "failed"},
                                        {"open-welcome", "pending"}}));
  write_json("setup-steps-workspace.json", all_done());
  EXPECT_EQ(derived_setup_state_wsl(base::system_clock()), "complete");

  auto answer = legacy::rollback_setup_step(app_, "activate-editor");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nlohmann::json({{"ok", true}, {"reset_from", "activate-editor"}}));
  const auto events = emitted("install-step-progress");
  // One event per step, not per store. open-welcome is announced although the older store had it
  // pending, because the workspace store still had it done.
  ASSERT_EQ(events.size(), 3u);
  const std::vector<std::string> order = {"activate-editor", "verify-setup", "open-welcome"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].payload, nlohmann::json({{"status", "pending"}, {"stepId", order[i]}}));
    EXPECT_EQ(legacy::load_state().at(order[i]).status, StepStatus::pending);
    EXPECT_EQ(load_state().at(order[i]).status, StepStatus::pending);
    EXPECT_EQ(load_state().at(order[i]).output, "");
  }
  // test-relay is not among the steps reset, so it stays done. The workspace store is then partly
  // done, which turns complete into in-progress.
  EXPECT_EQ(load_state().at("test-relay").status, StepStatus::done);
  EXPECT_EQ(derived_setup_state_wsl(base::system_clock()), "in-progress");
  EXPECT_NE(log_text().find(
                " [ROLLBACK] rollback_setup_step('activate-editor'): resetting this step + 2 downstream step(s) to Pending"),
            std::string::npos);
}

TEST_F(LegacyStore, RollbackRefusesUnlistedIdsAndSkipsPendingSteps) {
  // Ids are matched exactly, including case, and an empty one is refused too. ensure-wsl may
  // appear in the older store, yet it is not a step that can be rolled back.
  for (const char* id : {"ensure-wsl", "claude-auth", "Activate-editor", ""}) {
    auto answer = legacy::rollback_setup_step(app_, id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), fmt::format("Unknown step: {}", id));
  }
  // Rolling back everything starts from ensure-workspace. Neither store has an entry here, so
  // there is nothing to announce and no workspace file is created.
  auto fresh = legacy::rollback_all_install_steps(app_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, nlohmann::json({{"ok", true}, {"reset_from", "ensure-workspace"}}));
  EXPECT_TRUE(emitted("install-step-progress").empty());
  EXPECT_FALSE(exists("setup-steps-workspace.json"));
  EXPECT_NE(log_text().find("[ROLLBACK-ALL] rollback_all_install_steps invoked: resetting every step to Pending"),
            std::string::npos);
}

TEST_F(LegacyStore, BlockedStepsAndReset) {
  // Only "a" is listed: "b" is snoozed for another minute and "c" is not blocked. Members missing
  // from the file come out as null, and a stored max_attempts of 0 is kept instead of the default
  // 3.
  write("setup-steps.json", R"({
    "a": {"status": "blocked", "output": "", "blocked_reason": "r", "attempts": 1, "max_attempts": 0},
    "b": {"status": "blocked", "output": "", "blocked_metadata": {"snoozed_until": ")" + in(std::chrono::seconds(60)) + R"("}},
    "c": {"status": "done", "output": ""}})");
  EXPECT_EQ(legacy::get_blocked_steps(base::system_clock()), nlohmann::json::parse(R"([{"id": "a", "status": "blocked",
    "blocked_reason": "r", "blocked_metadata": null, "attempts": 1, "max_attempts": 0, "last_attempt_at": null}])"));
  EXPECT_EQ(legacy::reset_install_steps(), nlohmann::json({{"ok", true}}));
  EXPECT_FALSE(exists("setup-steps.json"));
  // Resetting again with the file already gone still succeeds, so callers need not check for it
  // first.
  EXPECT_EQ(legacy::reset_install_steps(), nlohmann::json({{"ok", true}}));
  EXPECT_EQ(legacy::get_blocked_steps(base::system_clock()), nlohmann::json::array());
}

TEST_F(LegacyStore, ReconcileReportsAPendingRebootAndWritesNothing) {
  // With no store file the reconcile makes no window call and logs nothing of its own.
  startup_reconcile(app_, base::system_clock());
  EXPECT_TRUE(recorder_->calls().empty());
  EXPECT_EQ(log_text().find("[reconcile]"), std::string::npos);

  // Covers the choice of handler, which depends on step and reason together: os-baseline has
  // another reason, and verify-setup has the reboot reason but is not a step with a handler.
  // ensure-docker is handled under the name ensure-wsl.
  const std::string text = R"({
  "ensure-docker": {"status": "blocked", "output": "", "blocked_reason": "reboot-pending"},
  "ensure-wsl": {"status": "blocked", "output": "", "blocked_reason": "reboot-pending",
    "blocked_metadata": {"requested_boot_id": "b1"}},
  "os-baseline": {"status": "blocked", "output": "", "blocked_reason": "disk"},
  "verify-setup": {"status": "blocked", "output": "", "blocked_reason": "reboot-pending"}
})";
  write("setup-steps.json", text);
  startup_reconcile(app_, base::system_clock());
  const auto events = emitted("setup-reboot-still-pending");
  ASSERT_EQ(events.size(), 2u);
  // This event stems from the ensure-docker entry, which has no metadata, hence the null; the next
  // one carries the boot id of the real ensure-wsl entry.
  EXPECT_EQ(events[0].payload, nlohmann::json({{"step", "ensure-wsl"}, {"metadata", nullptr}}));
  EXPECT_EQ(events[1].payload, nlohmann::json::parse(R"({"step": "ensure-wsl", "metadata": {"requested_boot_id": "b1"}})"));
  const std::string log = log_text();
  // The first line is matched only up to the current boot id, whose value depends on the machine
  // running the test.
  for (const char* line : {"[reconcile] ensure-wsl: requested_boot=b1 current_boot=",
                           "[reconcile] reboot has NOT happened yet, ensure-wsl stays Blocked.",
                           "[reconcile] os-baseline blocked on 'disk', no handler, leaving as-is",
                           "[reconcile] verify-setup blocked on 'reboot-pending', no handler, leaving as-is"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Compared as raw text, so even a rewrite with equal content, or a rename of ensure-docker,
  // would fail.
  EXPECT_EQ(read("setup-steps.json"), text);

  write("setup-steps.json", R"({"ensure-wsl": {"status": "blocked", "output": "", "blocked_reason": "reboot-pending",
    "blocked_metadata": {"snoozed_until": ")" + in(std::chrono::seconds(60)) + R"("}}})");
  startup_reconcile(app_, base::system_clock());
  // Events accumulate, so a count still at two means the snoozed step added none; the skip is
  // visible only in the log.
  EXPECT_EQ(emitted("setup-reboot-still-pending").size(), 2u);
  EXPECT_NE(log_text().find("[reconcile] reboot still pending but ensure-wsl is snoozed, skipping emit"),
            std::string::npos);
}

}  // namespace
}  // namespace td::setup
