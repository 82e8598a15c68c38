// The composer drafts store: one entry per chat, pruned after a week, written whole under one lock.

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/thread_stores.h"
#include "ai/wiki/composer_drafts.h"
#include "base/appdata_fixture.h"

namespace td::ai {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A fixed time in milliseconds, so that stamps can be compared exactly; the expected JSON spells
// it out as 1800000000000.
constexpr std::uint64_t kNow = 1'800'000'000'000;

class ComposerDrafts : public td::test::AppDataTest {
 protected:
  // Some tests write the drafts file before the store has run, so the directory must exist by
  // then.
  ComposerDrafts() { fs::create_directories(config()); }
  fs::path file() const { return config() / kDraftsFileName; }
  // Reads the file itself and not through the store, and throws if the content isn't whole JSON.
  json stored() const { return json::parse(td::test::slurp(file())); }
};

TEST_F(ComposerDrafts, StoresReplacesAndClearsByKey) {
  // The blanks and the line break around the text must survive, because a draft is given back as
  // it was typed.
  ai_threads_draft_put_at("wv-1", "  half a thought\n", "Fix the build", kNow);
  ai_threads_draft_put_at("wv-2", "other", "", kNow);
  EXPECT_EQ(ai_threads_drafts(),
            json::parse(R"({"wv-1":{"saved_ms":1800000000000,"text":"  half a thought\n","title":"Fix the build"},
                            "wv-2":{"saved_ms":1800000000000,"text":"other","title":""}})"));
  // Written compact.
  EXPECT_EQ(td::test::slurp(file()).find('\n'), std::string::npos);

  // The whole entry is replaced, including its title and its time.
  ai_threads_draft_put_at("wv-1", "second", "T", kNow + 5);
  EXPECT_EQ(stored()["wv-1"], json({{"saved_ms", kNow + 5}, {"text", "second"}, {"title", "T"}}));

  // A text of nothing but blanks removes the entry, even though a title comes with it. The other
  // chat's draft stays.
  ai_threads_draft_put_at("wv-1", " \n\t ", "T", kNow + 6);
  EXPECT_FALSE(stored().contains("wv-1"));
  EXPECT_TRUE(stored().contains("wv-2"));
}

TEST_F(ComposerDrafts, PrunesEntriesOlderThanAWeekOnly) {
  // An entry exactly as old as the lifetime is kept, and one a millisecond older goes. Entries
  // whose stamp is missing, negative or a fraction have no usable age and are kept.
  td::test::spit(file(), json{{"edge", {{"saved_ms", kNow - kDraftLifetimeMs}, {"text", "a"}, {"title", ""}}},
                              {"old", {{"saved_ms", kNow - kDraftLifetimeMs - 1}, {"text", "b"}, {"title", ""}}},
                              {"hand", {{"text", "no stamp"}}},
                              {"negative", {{"saved_ms", -5}, {"text", "c"}}},
                              {"fraction", {{"saved_ms", 1.5}, {"text", "d"}}}}
                             .dump());
  // Pruning is part of storing, so putting an unrelated draft is what removes the old one.
  ai_threads_draft_put_at("new", "x", "", kNow);
  const json after = stored();
  EXPECT_TRUE(after.contains("edge"));
  EXPECT_FALSE(after.contains("old"));
  EXPECT_TRUE(after.contains("hand"));
  EXPECT_TRUE(after.contains("negative"));
  EXPECT_TRUE(after.contains("fraction"));
  EXPECT_TRUE(after.contains("new"));
}

TEST_F(ComposerDrafts, AFileThatIsNotAnObjectIsLeftAsItIs) {
  // This is valid JSON of the wrong kind, so it isn't treated as damaged: the new draft is dropped
  // and the file stays.
  td::test::spit(file(), "[1,2]");
  ai_threads_draft_put_at("wv", "text", "", kNow);
  EXPECT_EQ(stored(), json::parse("[1,2]"));
}

TEST_F(ComposerDrafts, ADamagedFileIsKeptAsideAndAFreshOneStarted) {
  // Text cut off in the middle can't be parsed. It must be found again byte for byte under the
  // .bad name.
  td::test::spit(file(), "{\"wv-old\": {\"text\": trunc");
  ai_threads_draft_put_at("wv", "text", "T", kNow);
  EXPECT_EQ(stored(), json::parse(R"({"wv":{"saved_ms":1800000000000,"text":"text","title":"T"}})"));
  EXPECT_EQ(td::test::slurp(config() / (std::string(kDraftsFileName) + ".bad")), "{\"wv-old\": {\"text\": trunc");
}

TEST_F(ComposerDrafts, StoresAtTheSameMomentLoseNothingAndLeaveNoTemporaryFiles) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([w] {
      // Each of the 8 × 20 puts has its own key, so a put that overwrote another's result would
      // leave fewer than 160 entries.
      for (int i = 0; i < 20; ++i) ai_threads_draft_put_at(fmt::format("wv-{}-{}", w, i), "t", "", kNow);
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(stored().size(), 160u);
  std::vector<std::string> names;
  // The whole directory is listed, so a leftover temporary file under whatever name would show.
  for (const auto& entry : fs::directory_iterator(config())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kDraftsFileName});
}

}  // namespace
}  // namespace td::ai
