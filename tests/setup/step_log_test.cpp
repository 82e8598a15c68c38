/*
 * Follows a line from a running step to where it ends up: the step's stored state, an
 * install-step-progress event and a sample-debug event, with credentials masked on the way. A
 * WslStepLog makes its step the current one when built and gives that up in finish or on
 * destruction. The current step and the time of the last line are process-wide, so tests zero the
 * time before checking that it moved.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/setup_flags.h"
#include "setup/cascade/step_log.h"
#include "core/setup/store/step_store.h"
#include "setup_fixture.h"

namespace td::setup {
namespace {

using testing::SetupTest;

class StepLog : public SetupTest {};

TEST_F(StepLog, EachLineIsStoredStreamedAndMasked) {
  step_last_log_ms().store(0);
  WslStepLog log("os-baseline", app_, base::system_clock());
  EXPECT_EQ(base::current_setup_step(), "os-baseline");
  log.log("Checking xz-utils");
  EXPECT_GT(step_last_log_ms().load(), 0u);
  log.log_pct("  → downloading", 42.5);
  EXPECT_EQ(load_state().at("os-baseline").percent, 42.5);
  // A line without a percent puts the stored one back from 42.5 to 0. The bearer token is there to
  // be masked, in the event as well as in the store.
  log.log_needs_user_kind("  … approve in the browser, Authorization: Bearer abc.def.ghi123.jkl", "claude-signin");
  EXPECT_EQ(load_state().at("os-baseline").percent, 0);
  // The event passes -1 on as given and carries null for infinity and NaN, which JSON cannot
  // express. The stored percent must stay a usable number and reads 0 afterwards.
  log.log_pct("  · below zero", -1);
  log.log_pct("  · not finite", std::numeric_limits<double>::infinity());
  log.log_pct("  · not a number", std::nan(""));

  const auto events = emitted("install-step-progress");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].payload.dump(), R"({"message":"Checking xz-utils","status":"running","stepId":"os-baseline"})");
  EXPECT_EQ(events[1].payload.dump(),
            R"({"message":"  → downloading","percent":42.5,"status":"running","stepId":"os-baseline"})");
  EXPECT_EQ(events[2].payload["needs_user"], true);
  EXPECT_EQ(events[2].payload["needs_user_kind"], "claude-signin");
  EXPECT_EQ(events[2].payload["message"].get<std::string>().find("abc.def"), std::string::npos);
  EXPECT_EQ(events[3].payload["percent"], -1);
  EXPECT_TRUE(events[4].payload["percent"].is_null());
  EXPECT_TRUE(events[5].payload["percent"].is_null());

  const StepState stored = load_state().at("os-baseline");
  EXPECT_EQ(stored.status, StepStatus::running);
  EXPECT_EQ(stored.percent, 0);
  EXPECT_EQ(stored.output.find("abc.def"), std::string::npos);
  // Looks at the file itself: nlohmann writes a NaN as null, which would fail this comparison.
  EXPECT_EQ(nlohmann::json::parse(read("setup-steps-workspace.json"))["os-baseline"]["percent"], 0.0);

  const std::string text = log.finish();
  EXPECT_EQ(text, stored.output);
  // Six lines joined by five line feeds, with none at the end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(base::current_setup_step(), "");
  EXPECT_EQ(emitted("sample-debug").size(), 6u);
  EXPECT_EQ(emitted("sample-debug")[0].payload["line"], "[os-baseline] Checking xz-utils");
}

TEST_F(StepLog, DroppingALogLeavesANewerOwnerAlone) {
  {
    // Held by pointer so that the older log can end first, against the usual reverse order of
    // scope. By then the second log has taken over the current step, and the first must not clear
    // a name that is no longer its own.
    auto first = std::make_unique<WslStepLog>("wait-codeserver", app_, base::system_clock());
    WslStepLog second("os-baseline", app_, base::system_clock());
    first.reset();
    EXPECT_EQ(base::current_setup_step(), "os-baseline");
  }
  EXPECT_EQ(base::current_setup_step(), "");
}

TEST_F(StepLog, StoreFailureStillStampsAndStreams) {
  std::filesystem::create_directories(config() / "setup-steps-workspace.json");  // a folder: writes fail
  step_last_log_ms().store(0);
  WslStepLog log("os-baseline", app_, base::system_clock());
  log.log("line");
  EXPECT_GT(step_last_log_ms().load(), 0u);
  EXPECT_EQ(emitted("install-step-progress").size(), 1u);
  // Nothing could be stored, so finish must take its text from what the log itself holds.
  EXPECT_EQ(log.finish(), "line");
}

}  // namespace
}  // namespace td::setup
