#include "core/ai/sample_prompts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/appdata_fixture.h"

namespace td::ai {
namespace {

class PromptFiles : public td::test::AppDataTest {
 protected:
  PromptFiles() { std::filesystem::create_directories(config()); }
  void put(std::string_view name, const std::string& text) const { td::test::spit(config() / name, text); }
};

TEST_F(PromptFiles, EachFileFormReadsAsItsEntries) {
  const struct {
    std::string name;
    std::string text;
    std::vector<PromptEntry> entries;
    bool logged;
  } cases[] = {
      {"missing file", "", {}, false},
      {"byte-order mark", "\xEF\xBB\xBF[{\"id\":\"a\",\"prompt\":\"p\"}]", {{"a", "a", "", "p"}}, false},
      {"object, not array", R"({"id":"a"})", {}, false},
      {"syntax error", R"([{"id":)", {}, true},
      {"not UTF-8", "[{\"id\":\"a\xff\"}]", {}, false},
      {"ids trimmed, blank, numeric or missing ids skipped",
       R"([{"id":"  b  ","label":"","blurb":7},{"id":"   "},{"id":3},{"label":"x"},"text"])",
       {{"b", "", "", ""}},
       false},
      {"duplicates kept, nothing else trimmed",
       R"([{"id":"c","label":" L ","blurb":" B ","prompt":" P "},{"id":"c"}])",
       {{"c", " L ", " B ", " P "}, {"c", "c", "", ""}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    std::filesystem::remove(config() / kLocalPromptsFile);
    if (c.name != "missing file") put(kLocalPromptsFile, c.text);
    EXPECT_EQ(read_prompt_file(kLocalPromptsFile), c.entries);
    const bool logged = log_text().find("[control] sample-prompts.json is not valid JSON (") != std::string::npos;
    EXPECT_EQ(logged, c.logged) << log_text();
  }
}

TEST_F(PromptFiles, LocalRecordsLieOverRemoteOnesById) {
  put(kRemotePromptsFile, R"([{"id":"r1","label":"R1","prompt":"remote one"},{"id":"r2","prompt":"remote two"}])");
  put(kLocalPromptsFile,
      R"([{"id":"r2","label":"mine"},{"id":"l1","prompt":"first"},{"id":"l1","prompt":"second"}])");
  const std::vector<PromptEntry> expected = {
      {"r1", "R1", "", "remote one"}, {"r2", "mine", "", ""}, {"l1", "l1", "", "second"}};
  EXPECT_EQ(sample_prompt_overlay(), expected);
}

TEST_F(PromptFiles, OnlyANonBlankPromptAnswersForAnId) {
  put(kRemotePromptsFile, R"([{"id":"thread-a","prompt":"from remote"},{"id":"thread-b","prompt":"kept"}])");
  put(kLocalPromptsFile, R"([{"id":"thread-a","prompt":"  \n "},{"id":"thread-c"},{"id":"thread-d","prompt":"mine"}])");
  EXPECT_EQ(sample_prompt_body("thread-a"), std::nullopt);  // the local record replaced the remote one
  EXPECT_EQ(sample_prompt_body("thread-b"), "kept");
  EXPECT_EQ(sample_prompt_body("thread-c"), std::nullopt);
  EXPECT_EQ(sample_prompt_body("thread-d"), "mine");
  EXPECT_EQ(sample_prompt_body("thread-D"), std::nullopt);
  EXPECT_EQ(sample_prompt_body("thread-nope"), std::nullopt);
}

}  // namespace
}  // namespace td::ai
