/*
 * Tests the store that keeps each step's state in setup-steps-workspace.json: writing and masking,
 * reading back, repairing damaged files, moving old names forward, and undoing or clearing
 * progress. Tests put raw JSON in place or call set_step, then compare both the loaded map and the
 * file. Both matter because load_state is not a pure read: it rewrites the file when it drops a
 * damaged entry or renames an old id.
 */
#include <gtest/gtest.h>

#include "core/setup/store/step_store.h"
#include "setup_fixture.h"

namespace td::setup {
namespace {

using testing::SetupTest;

class StepStore : public SetupTest {};

TEST_F(StepStore, FirstSetStepCreatesTheFileWithDefaults) {
  EXPECT_FALSE(step_is_done("ensure-workspace"));
  set_step("os-baseline", StepStatus::running, "working");
  // Compared as exact text, which fixes the two-space indent, the member order and the missing
  // final line feed. Optional members such as blocked_reason are left out while they have no
  // value.
  EXPECT_EQ(read("setup-steps-workspace.json"),
            "{\n  \"os-baseline\": {\n    \"status\": \"running\",\n    \"output\": \"working\",\n    \"percent\": "
            "0.0,\n    \"attempts\": 0,\n    \"max_attempts\": 3\n  }\n}");
}

TEST_F(StepStore, SetStepKeepsCountsAndClearsTheRest) {
  write("setup-steps-workspace.json", R"({"os-baseline": {"status": "blocked", "output": "x", "percent": 12.5,
    "blocked_reason": "r", "blocked_metadata": {"a": 1}, "attempts": 2, "max_attempts": 0,
    "last_attempt_at": "t", "last_success_check_at": "u", "extra": true}})");
  const auto read_back = load_state();
  // Loading hands back a stored 0 as it is; the default of 3 returns only when set_step writes the
  // step again.
  EXPECT_EQ(read_back.at("os-baseline").max_attempts, 0u);
  set_step("os-baseline", StepStatus::failed, "Authorization: Bearer abc.def.ghi123.jkl");
  const auto stored = read_json("setup-steps-workspace.json")["os-baseline"];
  // Only attempts survives from the old entry. The percent is back to 0, the blocked reason, its
  // metadata, both timestamps and the unknown member are gone, and the token in the new output is
  // masked.
  EXPECT_EQ(stored, nlohmann::json::parse(R"({"status": "failed", "output": "Authorization: Bearer ***",
    "percent": 0.0, "attempts": 2, "max_attempts": 3})"));
}

TEST_F(StepStore, DamagedFilesAreSetAsideNotLost) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> survivors;
  };
  const std::string good = R"({"status": "done", "output": "ok"})";
  for (const Case& c : {
           // A file that is not a JSON object yields no steps at all. Inside an object, a bad
           // entry costs only itself: b-step is dropped while a-step and c-step stay.
           Case{"not json", "{not json", {}},
           Case{"not an object", "[1, 2]", {}},
           Case{"bad status among good", R"({"a-step": )" + good + R"(, "b-step": {"status": "weird", "output": ""},
              "c-step": )" + good + "}", {"a-step", "c-step"}},
           Case{"missing output", R"({"a-step": {"status": "done"}, "c-step": )" + good + "}", {"c-step"}},
           Case{"percent not a number", R"({"a-step": {"status": "done", "output": "", "percent": "5"}})", {}},
       }) {
    // The cases share one folder, so a copy left by an earlier case must not pass for this one's.
    std::filesystem::remove(config() / "setup-steps-workspace.json.bad");
    write("setup-steps-workspace.json", c.content);
    const auto map = load_state();
    std::vector<std::string> kept;
    for (const auto& [id, state] : map) kept.push_back(id);
    EXPECT_EQ(kept, c.survivors) << c.name;
    // The copy holds the original text unchanged, including the entries that were dropped.
    EXPECT_EQ(read("setup-steps-workspace.json.bad"), c.content) << c.name;
    // Read again: nothing more to set aside, the survivors stay.
    std::filesystem::remove(config() / "setup-steps-workspace.json.bad");
    EXPECT_EQ(load_state().size(), c.survivors.size()) << c.name;
    EXPECT_FALSE(exists("setup-steps-workspace.json.bad")) << c.name;
  }
  // The log has gathered lines from all the cases, so this looks for the one that names the
  // dropped step and its reason.
  EXPECT_NE(log_text().find("[setup-steps] skipped the stored state of b-step: unknown status `weird`"),
            std::string::npos)
      << log_text();
}

TEST_F(StepStore, OldFileNameAndOldStepIdMoveForward) {
  write_json("setup-steps-wsl.json", store({{"install-velk-vscode", "done"}, {"ensure-workspace", "done"}}));
  const auto map = load_state();
  EXPECT_FALSE(exists("setup-steps-wsl.json"));
  EXPECT_TRUE(map.contains("activate-editor"));
  EXPECT_FALSE(map.contains("install-velk-vscode"));
  // Only the id changes in the move. The text still names the old id because store() fills each
  // output from the id it was given.
  EXPECT_EQ(map.at("activate-editor").output, "install-velk-vscode output");
  EXPECT_TRUE(read_json("setup-steps-workspace.json").contains("activate-editor"));
  EXPECT_NE(log_text().find("[setup] migrating step state install-velk-vscode -> activate-editor"), std::string::npos);

  // Both present: the new id keeps its own value, the old one goes.
  write_json("setup-steps-workspace.json", store({{"install-velk-vscode", "done"}, {"activate-editor", "failed"}}));
  EXPECT_EQ(load_state().at("activate-editor").status, StepStatus::failed);
  // Reads the file after the load above, so it shows that the old id was removed from the disk and
  // not just from the returned map.
  EXPECT_FALSE(read_json("setup-steps-workspace.json").contains("install-velk-vscode"));
}

TEST_F(StepStore, FailureOfTheFirstTwoStepsResetsTheLaterOnes) {
  const auto doc = store({{"ensure-workspace", "done"}, {"wait-codeserver", "done"}, {"os-baseline", "done"},
                          {"test-direct-connect", "done"}, {"claude-auth", "done"}, {"ensure-wsl", "blocked"}});
  write_json("setup-steps-workspace.json", doc);
  // os-baseline is third in the list, so its failure removes nothing and all six entries remain.
  mark_step_failed("os-baseline", "no");
  EXPECT_EQ(load_state().size(), 6u);
  // wait-codeserver is second, so its failure drops the listed steps after it. Here that is
  // os-baseline alone, taking six entries to five; ensure-workspace comes earlier and stays.
  mark_step_failed("wait-codeserver", "no");
  std::vector<std::string> kept;
  for (const auto& [id, state] : load_state()) kept.push_back(id);
  // Unlisted ids (diagnostic steps without diagnostics, retired ids) stay.
  EXPECT_EQ(kept, (std::vector<std::string>{"claude-auth", "ensure-workspace", "ensure-wsl", "test-direct-connect",
                                            "wait-codeserver"}));
  const auto before = read("setup-steps-workspace.json");
  // An id outside the list has no later steps, so the file must stay the same to the byte.
  reset_downstream("claude-auth");
  EXPECT_EQ(read("setup-steps-workspace.json"), before);
}

TEST_F(StepStore, SnapshotAndRestore) {
  set_step("os-baseline", StepStatus::done, "A");
  auto snapshot = step_state_snapshot("os-baseline");
  ASSERT_TRUE(snapshot);
  set_step("os-baseline", StepStatus::running, "B");
  // The status goes back to done, but the newer output "B" is kept. The snapshot's "A" returns
  // only when the current output is empty, as in the second round below.
  restore_step_status("os-baseline", snapshot);
  EXPECT_EQ(load_state().at("os-baseline").status, StepStatus::done);
  EXPECT_EQ(load_state().at("os-baseline").output, "B");
  set_step("os-baseline", StepStatus::running, "");
  restore_step_status("os-baseline", snapshot);
  EXPECT_EQ(load_state().at("os-baseline").output, "A");
  // An empty snapshot means that the step had no entry, so restoring it removes the entry.
  restore_step_status("os-baseline", std::nullopt);
  EXPECT_FALSE(step_state_snapshot("os-baseline"));
  std::filesystem::remove(config() / "setup-steps-workspace.json");
  restore_step_status("wait-codeserver", std::nullopt);
  // With neither a file nor an entry to remove, the restore still writes an empty object.
  EXPECT_EQ(read("setup-steps-workspace.json"), "{}");
}

TEST_F(StepStore, ClearStateRemovesTheStoreAndTheCompletionRecord) {
  set_step("os-baseline", StepStatus::done, "");
  write("setup-ever-completed.json", "{}");
  clear_state();
  EXPECT_FALSE(exists("setup-steps-workspace.json"));
  EXPECT_FALSE(exists("setup-ever-completed.json"));
  // A second call finds both files gone and must get through without an error.
  clear_state();
}

}  // namespace
}  // namespace td::setup
