/*
 * Checks how the list of set-up steps is put together: which steps belong to it, what a fresh row
 * looks like as JSON, how stored states are laid over the rows, and which phase text an id gets.
 * The builders take no arguments, so a test steers them through the TD_SETUP_DIAGNOSTICS variable
 * and files in the fixture's config folder. Both are looked at again on each call, which lets one
 * test switch them several times.
 */
#include <gtest/gtest.h>

#include "core/setup/store/step_list.h"
#include "setup_fixture.h"

namespace td::setup {
namespace {

using testing::SetupTest;

std::vector<std::string> ids(const std::vector<StepDef>& defs) {
  std::vector<std::string> out;
  for (const auto& def : defs) out.emplace_back(def.id);
  return out;
}

// Order counts as well as membership, since the lists are compared as vectors. kTen is kEight with
// test-direct-connect put in before test-relay and test-velk-cli before verify-setup.
const std::vector<std::string> kEight = {"ensure-workspace", "wait-codeserver", "os-baseline", "ensure-velk-bridge-cli",
                                         "test-relay", "activate-editor", "verify-setup", "open-welcome"};
const std::vector<std::string> kTen = {"ensure-workspace", "wait-codeserver", "os-baseline", "ensure-velk-bridge-cli",
                                       "test-direct-connect", "test-relay", "activate-editor", "test-velk-cli",
                                       "verify-setup", "open-welcome"};

class StepList : public SetupTest {};

TEST_F(StepList, DiagnosticsSwitchOnlyForExactlyOneOrTheFlagFile) {
  struct Case {
    std::optional<std::string> env;
    bool flag_file;
    bool wanted;
  };
  // Only the exact text "1" turns diagnostics on: "true", "11" and an empty value do not. The flag
  // file is enough by itself with the variable unset.
  for (const Case& c : {Case{std::nullopt, false, false}, Case{"true", false, false}, Case{"11", false, false},
                        Case{"", false, false}, Case{"1", false, true}, Case{std::nullopt, true, true}}) {
    td::test::ScopedEnv env("TD_SETUP_DIAGNOSTICS", c.env);
    std::filesystem::remove(config() / "setup-diagnostics.flag");
    // The file is written empty, so its presence alone must count.
    if (c.flag_file) write("setup-diagnostics.flag", "");
    EXPECT_EQ(setup_diagnostics_wanted(), c.wanted) << c.env.value_or("<unset>") << " flag=" << c.flag_file;
    EXPECT_EQ(ids(step_defs_wsl()), c.wanted ? kTen : kEight);
  }
}

TEST_F(StepList, FreshRowsArePendingWithSixMembersInOrder) {
  const auto rows = build_setup_steps_list_wsl();
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& row : rows) {
    const auto json = step_info_json(row);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // This order is not alphabetical, so it holds only while step_info_json returns JSON that
    // keeps insertion order; a plain nlohmann::json would sort the keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "description", "can_rollback", "state", "phase"}));
    EXPECT_TRUE(json["state"].is_object());
    EXPECT_EQ(json["state"].dump(), R"({"status":"pending","output":"","percent":0.0,"attempts":0,"max_attempts":3})");
  }
  EXPECT_EQ(rows[0].phase, "Building your workspace, the Linux computer your AIs work in");
  EXPECT_TRUE(rows[0].def.can_rollback);
  EXPECT_EQ(rows[5].def.label, "Sign in to Velk, then activate the editor");
}

TEST_F(StepList, RowsPastTheCurrentStepShowTheDefaultState) {
  // os-baseline, at index 2, is the first step not done and so the current one. activate-editor is
  // stored as done but sits at index 6, so its row must still show a default StepState. The last
  // two ids are in neither list and must bring no row.
  auto doc = store({{"ensure-workspace", "done"}, {"wait-codeserver", "done"}, {"os-baseline", "failed"},
                    {"activate-editor", "done"}, {"update-packages", "done"}, {"claude-auth", "done"}});
  write_json("setup-steps-workspace.json", doc);
  td::test::ScopedEnv env("TD_SETUP_DIAGNOSTICS", "1");
  const auto rows = build_setup_steps_list_wsl();
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].state.status, StepStatus::done);
  EXPECT_EQ(rows[1].state.status, StepStatus::done);
  EXPECT_EQ(rows[2].state.status, StepStatus::failed);
  EXPECT_EQ(rows[2].state.output, "os-baseline output");
  for (size_t i = 3; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].state, StepState{}) << rows[i].def.id;
    EXPECT_NE(rows[i].def.id, "update-packages");
    EXPECT_NE(rows[i].def.id, "claude-auth");
  }
}

TEST_F(StepList, PhaseTexts) {
  EXPECT_EQ(phase_for("start-relay"), "Connecting your workspace to this computer");
  EXPECT_EQ(phase_for("test-direct-connect"), "Connecting your workspace to this computer");
  // An id without a phase of its own comes back unchanged, and the match is case-sensitive.
  EXPECT_EQ(phase_for("thread-sample-1"), "thread-sample-1");
  EXPECT_EQ(phase_for("Open-Welcome"), "Open-Welcome");
  const auto names = get_setup_phase_names();
  ASSERT_EQ(names.size(), 23u);
  // ensure-docker is also a key and would sort before ensure-wsl, so this shows that the names
  // keep their insertion order.
  EXPECT_EQ(names.begin().key(), "ensure-wsl");
  EXPECT_EQ(names["welcome"], "Opening your welcome page");
  EXPECT_EQ(names["ensure-docker"], "Getting this computer ready to run your workspace");
}

}  // namespace
}  // namespace td::setup
