/*
 * Checks how one word for the set-up state (never-run, in-progress or complete) is derived from
 * the stored step results and the record of an earlier completion, and how steps added later are
 * announced. Both inputs are files in the test's config directory, which the tests write before
 * calling the functions and read back afterwards. Deriving the state can itself create the
 * completion record, and the notice reads and extends the list of announced ids in that record, so
 * the order of calls matters. Toasts and log lines are checked through the shared fixture.
 */
#include <gtest/gtest.h>

#include "core/setup/store/derived_state.h"
#include "setup_fixture.h"
#include "support/test_clock.h"

namespace td::setup {
namespace {

using testing::SetupTest;

class DerivedState : public SetupTest {
 protected:
  // Its wall clock starts at 2026-01-01 00:00:00 UTC.
  td::test::TestClock clock_;
};

TEST_F(DerivedState, Table) {
  // The failed and the missing step are kept apart because they count differently after a
  // completion: a missing step leaves the state complete, as when an update adds one, while a
  // failed step brings it back to in-progress.
  auto one_failed = all_done();
  one_failed["verify-setup"]["status"] = "failed";
  auto one_missing = all_done();
  one_missing.erase("open-welcome");
  struct Case {
    std::string name;
    std::optional<nlohmann::json> store;
    bool ever_completed;
    std::string state;
  };
  for (const Case& c : {
           // A finished step that is not on the list does not count as a start: with only
           // update-packages done the state is still never-run.
           Case{"empty", std::nullopt, false, "never-run"},
           Case{"only unlisted", store({{"update-packages", "done"}}), false, "never-run"},
           Case{"some done", store({{"ensure-workspace", "done"}}), false, "in-progress"},
           Case{"completed once, one new step", one_missing, true, "complete"},
           Case{"completed once, one failed", one_failed, true, "in-progress"},
           Case{"never completed, one missing", one_missing, false, "in-progress"},
       }) {
    // The rows share one config directory, so files left by the row before would change this one's
    // result. Removing a file that does not exist is no error.
    std::filesystem::remove(config() / "setup-steps-workspace.json");
    std::filesystem::remove(config() / "setup-ever-completed.json");
    if (c.store) write_json("setup-steps-workspace.json", *c.store);
    if (c.ever_completed) write("setup-ever-completed.json", R"({"completed_at_ms":1,"notified_ids":[]})");
    EXPECT_EQ(derived_setup_state_wsl(clock_), c.state) << c.name;
    // Deriving the state neither creates nor deletes the record in these rows, since no row
    // without a record has all its steps done.
    EXPECT_EQ(exists("setup-ever-completed.json"), c.ever_completed) << c.name;
  }
}

TEST_F(DerivedState, AllDoneRecordsTheCompletionOnce) {
  write_json("setup-steps-workspace.json", all_done());
  EXPECT_EQ(derived_setup_state_wsl(clock_), "complete");
  const auto record = read("setup-ever-completed.json");
  EXPECT_TRUE(record.starts_with(R"({"completed_at_ms":)")) << record;
  EXPECT_TRUE(record.ends_with(R"(,"notified_ids":[]})")) << record;
  // The completion is stamped with the handed clock's wall time.
  EXPECT_EQ(record, R"({"completed_at_ms":1767225600000,"notified_ids":[]})");
  // A second derivation finds the record and leaves it byte for byte as it was, so the first
  // completion time stays.
  EXPECT_EQ(derived_setup_state_wsl(clock_), "complete");
  EXPECT_EQ(read("setup-ever-completed.json"), record);

  // The first argument only labels the log line with the caller; the state is derived afresh and
  // written to setup-state.txt.
  persist_derived_setup_state("run_all", clock_);
  EXPECT_EQ(read("setup-state.txt"), "complete");
  EXPECT_NE(log_text().find("[run_all] persisted setup-state.txt = complete (GET /setup/state matches the cascade)"),
            std::string::npos);
}

TEST_F(DerivedState, DiagnosticsAfterCompletionAnnouncedOnce) {
  write_json("setup-steps-workspace.json", all_done());
  EXPECT_EQ(derived_setup_state_wsl(clock_), "complete");
  notify_new_update_steps(app_);
  EXPECT_TRUE(emitted("td-toast").empty());

  // With this file present two diagnostic steps join the list. The store has no result for them,
  // yet the state stays complete because a completion is on record.
  write("setup-diagnostics.flag", "");
  EXPECT_EQ(derived_setup_state_wsl(clock_), "complete");
  notify_new_update_steps(app_);
  // The first notice wrote both ids into notified_ids, so this repeat finds nothing new and a
  // single toast remains.
  notify_new_update_steps(app_);
  const auto toasts = emitted("td-toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].payload,
            nlohmann::json({{"type", "info"},
                            {"message",
                             "This update added 2 setup steps: Test direct connect, Verify velk-cli reaches Velk. Open "
                             "Setup Steps from the Velk menu if you want to run them."}}));
  EXPECT_EQ(read_json("setup-ever-completed.json")["notified_ids"],
            nlohmann::json({"test-direct-connect", "test-velk-cli"}));
  EXPECT_NE(log_text().find("[setup] update added 2 new step(s) (Test direct connect, Verify velk-cli reaches Velk), "
                            "notified once (panel NOT auto-shown)"),
            std::string::npos);
}

TEST_F(DerivedState, NoticeKeepsOnlyTextIdsAndLeavesOtherDocumentsAlone) {
  auto doc = all_done();
  // One of the two diagnostic steps already has a result, so only test-velk-cli is new and the
  // message takes its singular form.
  doc["test-direct-connect"] = {{"status", "done"}, {"output", ""}};
  write_json("setup-steps-workspace.json", doc);
  write("setup-diagnostics.flag", "");
  write("setup-ever-completed.json", R"({"completed_at_ms":5,"extra":"kept","notified_ids":[7,"other"]})");
  notify_new_update_steps(app_);
  const auto toasts = emitted("td-toast");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].payload["message"],
            "This update added 1 setup step: Verify velk-cli reaches Velk. Open Setup Steps from the Velk menu if you "
            "want to run it.");
  // The number 7 is dropped from the ids, "other" is kept and the new id is appended, while
  // completed_at_ms and the unknown key "extra" come through unchanged.
  EXPECT_EQ(read("setup-ever-completed.json"),
            R"({"completed_at_ms":5,"extra":"kept","notified_ids":["other","test-velk-cli"]})");

  // An array, a plain string and text that does not parse are no usable record: the file is not
  // rewritten and no toast is sent, so the count stays at the one from above.
  for (const char* text : {"[1,2]", "\"text\"", "not json"}) {
    write("setup-ever-completed.json", text);
    notify_new_update_steps(app_);
    EXPECT_EQ(read("setup-ever-completed.json"), text);
  }
  EXPECT_EQ(emitted("td-toast").size(), 1u);
}

}  // namespace
}  // namespace td::setup
