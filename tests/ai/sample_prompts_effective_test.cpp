// The menu's list of sample prompts: the built-in table with the prompt files laid over it.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ai/sample_prompts.h"
#include "base/appdata_fixture.h"

namespace td::ai {
namespace {

class EffectivePrompts : public td::test::AppDataTest {
 protected:
  EffectivePrompts() { std::filesystem::create_directories(config()); }
  void put(std::string_view name, const std::string& text) const { td::test::spit(config() / name, text); }

  static std::vector<SamplePromptRow> builtin_rows() {
    std::vector<SamplePromptRow> rows;
    for (const auto& sample : builtin_sample_prompts()) {
      rows.push_back({std::string(sample.id), std::string(sample.label), std::string(sample.blurb)});
    }
    return rows;
  }
};

TEST_F(EffectivePrompts, WithoutFilesTheListIsTheFourteenBuiltInRows) {
  const auto rows = sample_prompts_effective();
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows, builtin_rows());
  std::set<std::string> ids;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_TRUE(ids.insert(row.id).second);
    EXPECT_TRUE(row.id.starts_with("thread-"));
    EXPECT_FALSE(row.blurb.empty());
    // Built-in rows carry no prompt of the menu's own.
    EXPECT_EQ(sample_prompt_body(row.id), std::nullopt);
  }
}

TEST_F(EffectivePrompts, TheFilesRewordAndExtendTheList) {
  const std::string first_id(builtin_sample_prompts()[0].id);
  const std::string second_id(builtin_sample_prompts()[1].id);
  put(kRemotePromptsFile, R"([{"id":")" + second_id + R"(","label":"Remote","blurb":"R"},)"
                          R"({"id":"remote-new","label":"New remote","blurb":"nr","prompt":"rp"},)"
                          R"({"id":"shared","label":"Shared remote","blurb":"sr","prompt":"remote text"}])");
  // A local record with only id and prompt over a built-in id; a later duplicate replaces an earlier one
  // entirely; a local record with a new id comes after the remote ones.
  put(kLocalPromptsFile, R"([{"id":")" + first_id + R"(","prompt":"local tour"},)"
                         R"({"id":"shared","label":"Shared local","prompt":"first"},)"
                         R"({"id":"shared","label":"Shared again","blurb":"sa","prompt":"second"},)"
                         R"({"id":"local-new","label":"","prompt":"lp"}])");
  auto expected = builtin_rows();
  expected[0].label = first_id;
  expected[0].blurb = "";
  expected[1].label = "Remote";
  expected[1].blurb = "R";
  expected.push_back({"remote-new", "New remote", "nr"});
  expected.push_back({"shared", "Shared again", "sa"});
  expected.push_back({"local-new", "", ""});
  EXPECT_EQ(sample_prompts_effective(), expected);
  EXPECT_EQ(sample_prompt_body(first_id), "local tour");
  EXPECT_EQ(sample_prompt_body("shared"), "second");
}

}  // namespace
}  // namespace td::ai
