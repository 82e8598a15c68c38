// The status record, its reduced file for the control API, and the update mode.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/temp_dir.h"
#include "core/updater/status.h"

namespace td::updater {
namespace {

using nlohmann::json;
using td::testing_support::read_text;
using td::testing_support::ScopedEnv;
using td::testing_support::TempDir;

// Drives the update status and the update mode through real files in a folder of their own. The
// fixture points APPDATA into a temporary directory, and the tests then read or write the files
// under data() directly, so each check covers the bytes on disk as well as the returned value. The
// start status is checked in memory, through status_json.
class UpdaterFiles : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return dir_.path() / "config" / "tessaren-desktop"; }
  // Must stay declared before appdata_, whose initializer calls dir_.path(); members are built in
  // declaration order.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "config").string()};
};

TEST_F(UpdaterFiles, TheStatusFileHoldsItsSixteenKeys) {
  UpdaterStatus status;
  status.current_version = "1.0.770-62";
  status.staged_version = "1.0.771";
  status.installing = true;
  // Set to a real value, like installing and manifest, so that its absence from the file below
  // cannot be put down to an empty field.
  status.minimum_required = "x";
  status.manifest = VersionManifest{.version = "1.0.771", .scope = "beta"};
  persist_status(status);
  const std::string text = read_text(data() / "updater-status.json");
  EXPECT_TRUE(text.starts_with(R"({"below_floor":false,"changelog_url":null,"current_version":"1.0.770-62",)")) << text;
  EXPECT_TRUE(text.ends_with(R"("tier":"","update_available":false})")) << "no trailing newline: " << text;
  const json file = json::parse(text);
  EXPECT_EQ(file.size(), 16u);
  // Derived from staged_version: "1.0.771" gives true, and the reset further down gives false.
  EXPECT_EQ(file["staged"], true);
  EXPECT_EQ(file["scope"], "beta");
  for (const char* left_out : {"installing", "manifest", "minimum_required"}) EXPECT_FALSE(file.contains(left_out));

  // The second write goes over the first file; emptied optionals keep their keys and become null.
  status.staged_version.reset();
  status.manifest.reset();
  persist_status(status);
  const json again = json::parse(read_text(data() / "updater-status.json"));
  EXPECT_EQ(again["staged"], false);
  EXPECT_EQ(again["staged_version"], nullptr);
  EXPECT_EQ(again["changelog_url"], nullptr);
  EXPECT_EQ(again["scope"], nullptr);
}

TEST_F(UpdaterFiles, TheStartStatusAnswersEveryMember) {
  UpdaterStatus start;
  start.current_version = "1.0.770-62";
  const json answer = status_json(start);
  EXPECT_EQ(answer.size(), 16u);
  EXPECT_EQ(answer["current_version"], "1.0.770-62");
  EXPECT_EQ(answer["tier"], "");
  // These nine nulls, the five false flags below and the two strings above account for all 16
  // members.
  for (const char* member : {"latest_version", "last_check_at", "last_check_error", "minimum_required", "manifest",
                             "staged_version", "floor", "floor_notice", "not_installable"}) {
    EXPECT_EQ(answer[member], nullptr) << member;
  }
  for (const char* member : {"update_available", "installing", "latest_is_public", "below_floor", "installable"}) {
    EXPECT_EQ(answer[member], false) << member;
  }
}

TEST_F(UpdaterFiles, TheModeWordAndItsCommand) {
  EXPECT_EQ(read_update_mode(), UpdateMode::Prompt) << "no file";
  // Reading trims surrounding whitespace but respects case: "auto\n" is Auto, while "AUTO" falls
  // back to Prompt like any unknown word.
  const std::vector<std::pair<const char*, UpdateMode>> words = {
      {"auto\n", UpdateMode::Auto}, {" off ", UpdateMode::Off}, {"AUTO", UpdateMode::Prompt},
      {"prompt", UpdateMode::Prompt}, {"", UpdateMode::Prompt}, {"sometimes", UpdateMode::Prompt}};
  std::filesystem::create_directories(data());
  for (const auto& [word, mode] : words) {
    // The temporary stream closes at the end of this statement, so the word is on disk before it
    // is read.
    std::ofstream(data() / "updater-mode") << word;
    EXPECT_EQ(read_update_mode(), mode) << word;
  }
  std::filesystem::remove_all(data());
  EXPECT_TRUE(set_update_mode("off")) << "makes the folder";
  EXPECT_EQ(read_text(data() / "updater-mode"), "off");
  // Setting is stricter than reading: "auto\n" reads as Auto but is refused here.
  for (const char* refused : {"Auto", " auto", "auto\n", ""}) {
    auto set = set_update_mode(refused);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), std::string("unknown update_mode '") + refused + "'; expected auto/prompt/off");
    EXPECT_EQ(read_text(data() / "updater-mode"), "off") << "nothing written on a refusal";
  }
}

}  // namespace
}  // namespace td::updater
