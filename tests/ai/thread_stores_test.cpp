// What is attached to an AI thread by its key: names, tags and repository links in their files,
// the activity words in memory, the query-value decoder, and the staged labels the census decides.

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ai/staged_labels.h"
#include "core/ai/thread_stores.h"
#include "base/dirs.h"
#include "net/loopback_test_support.h"
#include "support/test_clock.h"
#include "support/fresh_stores.h"

namespace td::ai {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// The files in the configuration folder outlive a single test, so the fixture clears them before
// each one. The staged labels live in the process instead and are not reset here, so a test that
// stages any must call fresh_staged_labels itself.
class ThreadStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::test_dir();
    for (const char* name : {"ai-threads-names.json", "ai-threads-tags.json", "ai-threads-repo-links.json",
                             "ai-thread-drafts.json"}) {
      // remove_all accepts a file, a folder or a missing path.
      // AStoreThatCannotBeReadIsNotWrittenOver leaves folders under three of these names, and the
      // next test must not find them.
      std::filesystem::remove_all(base::dirs_path(name));
      std::filesystem::remove_all(base::dirs_path(std::string(name) + ".bad"));
    }
  }
  static void write(std::string_view name, const std::string& text) {
    // The stream is a temporary, so it is closed and its text flushed at the end of this
    // statement. A test can read the file or call a store on its next line.
    std::ofstream(base::dirs_path(name), std::ios::trunc) << text;
  }
  static std::string file(std::string_view name) { return test::read_file(base::dirs_path(name)); }
  // A census's pass over the process's staged labels, its names and tags written to the
  // configuration folder the other stores here read.
  static std::vector<std::pair<std::string, LabelStep>> decide(const json& census, const std::vector<json>& sessions,
                                                               std::uint64_t now) {
    // The pairs returned hold a label's key and the step taken for it. Labels that keep waiting
    // are left out, so an empty result means nothing was written or given up.
    return decide_staged_labels(process_staged_labels(), {base::config_dir()}, census, sessions, now);
  }
};

TEST_F(ThreadStoresTest, NamesAreTrimmedAndClearedAndAnyOtherValueIsKept) {
  EXPECT_EQ(ai_threads_names(), json::object());
  EXPECT_EQ(ai_threads_drafts(), json::object());
  EXPECT_TRUE(ai_threads_name_set("claude:S1", " A ").written);
  // The trailing character is a no-break space, two bytes in UTF-8, and it is trimmed like a plain
  // space. The tab between the words is inside the name and stays.
  EXPECT_TRUE(ai_threads_name_set("codex:C1", "Fix\tlogin\u00a0").written);
  // This is a raw string, so the \t here is the two-character JSON escape as it stands in the
  // file, not a tab byte.
  EXPECT_EQ(file("ai-threads-names.json"), R"({"claude:S1":"A","codex:C1":"Fix\tlogin"})");
  // A name that is blank after trimming removes the key, just as std::nullopt does on the next
  // line, so no empty name is stored.
  EXPECT_EQ(ai_threads_name_set("claude:S1", "  ").names, json({{"codex:C1", "Fix\tlogin"}}));
  EXPECT_EQ(ai_threads_name_set("codex:C1", std::nullopt).names, json::object());
  // A file holding an array reads as that array; a name set on it stores nothing.
  write("ai-threads-names.json", "[1]");
  EXPECT_EQ(ai_threads_names(), json::array({1}));
  EXPECT_EQ(ai_threads_name_set("claude:S1", "B").names, json::array({1}));
  EXPECT_EQ(file("ai-threads-names.json"), "[1]");
}

TEST_F(ThreadStoresTest, TagsAreTrimmedDeduplicatedBoundedAndRemovedAfterAdding) {
  // Each case starts from the stored file, applies add and then remove to key "k", and compares
  // the resulting list in order. Added and removed texts are both trimmed: adding "x" and removing
  // " x " in one call leaves nothing. Stored tags are not trimmed, so "a " and " a" remain two
  // tags.
  struct Case {
    const char* what;
    std::string stored;  // the file before, "" for none
    Strings add, remove;
    Strings tags;
  };
  const std::string bytes64(64, 't');
  // The euro sign takes 3 bytes in UTF-8, so 22 of them make 66 bytes. A limit of 64 counted in
  // characters would let this tag through; one counted in bytes skips it.
  const std::string euro22 = [] { std::string s; for (int i = 0; i < 22; ++i) s += "\u20ac"; return s; }();
  const Case cases[] = {
      {"padded, equal and other-case tags", "", {" ui ", "ui", "UI"}, {}, {"ui", "UI"}},
      {"64 bytes kept, 65 skipped", "", {bytes64, bytes64 + "t"}, {}, {bytes64}},
      {"22 three-byte characters are 66 bytes", "", {euro22, "", "  "}, {}, {}},
      {"added and removed in one call", "", {"x"}, {" x "}, {}},
      {"stored non-texts are dropped, stored tags kept as they are",
       R"({"k":["a "," a",3]})", {}, {}, {"a ", " a"}},
      {"removing a tag the key lacks", R"({"k":["a"]})", {}, {"b"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses the same key, so without this the tags of the case before would be merged
    // into the next.
    std::filesystem::remove(base::dirs_path("ai-threads-tags.json"));
    if (!c.stored.empty()) write("ai-threads-tags.json", c.stored);
    const TagsSave save = ai_threads_tags_set("k", c.add, c.remove);
    // A call that ends with no tags, or removes one the key never had, still reports success;
    // false is kept for a store that could not be read or written.
    EXPECT_TRUE(save.written);
    EXPECT_EQ(save.tags, c.tags);
    const json stored = ai_threads_tags();
    if (c.tags.empty()) {
      EXPECT_FALSE(stored.contains("k"));  // the last tag gone takes the key with it
    } else {
      EXPECT_EQ(stored["k"], json(c.tags));
    }
  }
}

TEST_F(ThreadStoresTest, ADamagedTagsFileIsKeptAsideBeforeTheFreshOne) {
  // The closing brace is missing, so the text does not parse. Reading it gives an empty object,
  // and the save then begins from that while the old bytes move to the .bad file.
  write("ai-threads-tags.json", "{\"claude:S0\":[\"old\"");
  EXPECT_EQ(ai_threads_tags(), json::object());
  EXPECT_TRUE(ai_threads_tags_set("claude:S1", {"ui"}, {}).written);
  EXPECT_EQ(file("ai-threads-tags.json.bad"), "{\"claude:S0\":[\"old\"");
  EXPECT_EQ(file("ai-threads-tags.json"), R"({"claude:S1":["ui"]})");
  EXPECT_TRUE(test::wait_for_log("ai-threads-tags.json is damaged"));
}

TEST_F(ThreadStoresTest, TwentyConcurrentTagCallsLoseNone) {
  std::vector<std::thread> callers;
  for (int i = 0; i < 20; ++i) {
    // Odd numbers go to one key and even ones to the other, ten tags each. All twenty texts
    // differ, so deduplication cannot hide a loss: if two calls read the same file and each wrote
    // its own result, one tag would vanish and the sum below would be under 20.
    callers.emplace_back([i] { (void)ai_threads_tags_set(i % 2 ? "claude:S1" : "codex:C1", {fmt::format("t{}", i)}, {}); });
  }
  for (auto& caller : callers) caller.join();
  const json tags = ai_threads_tags();
  EXPECT_EQ(tags["claude:S1"].size() + tags["codex:C1"].size(), 20u);
}

TEST_F(ThreadStoresTest, AStoreThatCannotBeReadIsNotWrittenOver) {
  // A folder where the file belongs: nothing can be read from it or renamed over it.
  for (const char* name : {"ai-threads-names.json", "ai-threads-tags.json", "ai-threads-repo-links.json"}) {
    std::filesystem::create_directories(base::dirs_path(name));
  }
  EXPECT_FALSE(ai_threads_name_set("claude:S1", "A").written);
  EXPECT_FALSE(ai_threads_tags_set("claude:S1", {"ui"}, {}).written);
  EXPECT_FALSE(ai_threads_repo_link_set("claude:S1", "a/b").written);
  EXPECT_TRUE(std::filesystem::is_directory(base::dirs_path("ai-threads-tags.json")));
}

TEST_F(ThreadStoresTest, AWriteTheSystemRefusesIsReportedAndTheFileKept) {
  write("ai-threads-tags.json", R"({"claude:S0":["old"]})");
  // No file of this process may grow: the new file's first byte fails with EFBIG.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  // The limits must be read before they are changed, since this copy is what restores them after
  // the save.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit none = before;
  // Only the soft limit drops to 0. The hard limit stays, so the process may raise the soft one
  // again without privileges. SIGXFSZ is ignored meanwhile because its default action would end
  // the process instead of letting the write fail.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  const TagsSave save = ai_threads_tags_set("claude:S1", {"ui"}, {});
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  // The checks wait until the limit and the handler are back, because under a limit of 0 a failure
  // message going to a redirected output file could not be written either.
  EXPECT_FALSE(save.written);
  EXPECT_EQ(file("ai-threads-tags.json"), R"({"claude:S0":["old"]})");
}

TEST_F(ThreadStoresTest, ARepositoryIsLinkedToOneThreadAtATime) {
  RepoLinkSave save = ai_threads_repo_link_set("claude:A", " o/r ");
  EXPECT_EQ(save.links, json({{"claude:A", "o/r"}}));
  EXPECT_FALSE(save.replaced);
  // Linking moves the repository: claude:A loses its entry in the same save, and replaced names
  // the key that lost it.
  save = ai_threads_repo_link_set("claude:B", "o/r");
  EXPECT_EQ(save.links, json({{"claude:B", "o/r"}}));
  EXPECT_EQ(save.replaced, "claude:A");
  save = ai_threads_repo_link_set("claude:A", "o/r");
  EXPECT_EQ(save.replaced, "claude:B");
  save = ai_threads_repo_link_set("claude:A", "o/r");  // already its own: nobody loses it
  EXPECT_FALSE(save.replaced);
  // A blank text and no text both clear the link. It is set again in each round because the round
  // before removed it, and clearing a key's own link reports no replaced thread.
  for (const std::optional<std::string>& clear : {std::optional<std::string>(" "), std::optional<std::string>()}) {
    (void)ai_threads_repo_link_set("claude:A", "o/r");
    save = ai_threads_repo_link_set("claude:A", clear);
    EXPECT_EQ(save.links, json::object());
    EXPECT_FALSE(save.replaced);
  }
  // A file edited by hand may hold the repository twice: both lose it, the last key is reported.
  write("ai-threads-repo-links.json", R"({"a":"o/r","c":"o/r","d":"x/y"})");
  save = ai_threads_repo_link_set("b", "o/r");
  EXPECT_EQ(save.replaced, "c");
  EXPECT_EQ(file("ai-threads-repo-links.json"), R"({"b":"o/r","d":"x/y"})");
}

TEST(ThreadUrlDecode, DecodesEscapesPlusAndBadBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a+b%20c", "a b c"}, {"%41%2", "A%2"},       {"%zz", "%zz"},          {"%C3%A9", "\u00e9"},
      {"%FF", "\ufffd"},    {"%2B", "+"},           {"100%", "100%"},        {"", ""},
  };
  // Broken or cut-off escapes stay as written: "%41%2" gives "A%2". "%C3%A9" becomes one
  // character, so bytes must be joined before they are judged as UTF-8, and a lone 0xFF turns into
  // U+FFFD. "%2B" gives a real plus, which must not then be turned into a space.
  for (const auto& [in, out] : cases) EXPECT_EQ(ai_threads_urldecode(in), out) << in;
}

TEST(ThreadActivity, ReplacesTextAndTimeAndKeepsTheNewestKeys) {
  // The activity map belongs to the process, so it is emptied here and again at the end to keep
  // these keys out of other tests.
  td::test::fresh_thread_activity();
  td::test::TestClock clock;
  ai_threads_activity_set(clock, "S1", "busy");
  const std::uint64_t first = ai_threads_activity().at("S1").set_ms;
  clock.advance(std::chrono::milliseconds(5));
  ai_threads_activity_set(clock, "S1", "idle");
  EXPECT_EQ(ai_threads_activity().at("S1").activity, "idle");
  EXPECT_GT(ai_threads_activity().at("S1").set_ms, first);
  // S1 set again after S0 outlives it when the map overflows.
  ai_threads_activity_set(clock, "S0", "busy");
  ai_threads_activity_set(clock, "S1", "attention");
  // With S0 and S1 already present, these kActivityKeysMax - 1 new keys make one more than the map
  // holds, so exactly one must go. S1 was first inserted before S0 but set again after it, so S0
  // is the oldest by last set and is dropped. Eviction by first insertion would drop S1 instead.
  for (std::size_t i = 0; i < kActivityKeysMax - 1; ++i) ai_threads_activity_set(clock, fmt::format("K{}", i), "busy");
  const auto activity = ai_threads_activity();
  EXPECT_EQ(activity.size(), kActivityKeysMax);
  EXPECT_FALSE(activity.contains("S0"));
  EXPECT_EQ(activity.at("S1").activity, "attention");
  td::test::fresh_thread_activity();
}

TEST(ThreadRepoCreations, MapsRecordsWithBothTexts) {
  const auto pair = repo_creation_record({{"session_id", "S"}, {"repo", "o/r"}});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, "S");
  EXPECT_EQ(pair->second, "o/r");
  // Both members must be texts. A number, a missing member or a record that is no object gives no
  // pair rather than an error.
  EXPECT_FALSE(repo_creation_record({{"session_id", 1}, {"repo", "o/r"}}));
  EXPECT_FALSE(repo_creation_record({{"session_id", "S"}}));
  EXPECT_FALSE(repo_creation_record(json::array()));
}

// ---- staged labels

StagedLabel label(std::optional<std::string> res, std::uint64_t created_ms = 1'000'000) {
  // The members go in by position: key, AI, name, tags, resource and staging time in milliseconds.
  // The gate tests vary just the last two.
  return {"k", "claude", "Fix", {"ui"}, std::move(res), created_ms};
}

// Turns a step into text so that tables can compare it. Whatever is neither Write nor GiveUp reads
// as "wait", so another kind of step added to the variant would pass for waiting until it gets its
// own line here.
std::string step_text(const LabelStep& step) {
  if (const auto* w = std::get_if<LabelStep::Write>(&step.step)) return "write " + w->sid;
  if (const auto* g = std::get_if<LabelStep::GiveUp>(&step.step)) return "give up: " + g->reason;
  return "wait";
}

TEST(StagedLabels, ResourcesMatchOnTheirFirstEightyCharacters) {
  const std::string base85(80, 'r');
  EXPECT_TRUE(staged_res_matches(base85 + "aaaaa", base85 + "bbbbb"));
  // Forty characters that begin the longer text do not match it: the two cut texts must be equal,
  // and being a prefix is not enough.
  EXPECT_FALSE(staged_res_matches(std::string(40, 'r'), base85));
  EXPECT_TRUE(staged_res_matches("file:///a", "file:///a"));
  // "new" and the empty text match nothing, not even themselves, since they do not tell one tab
  // from another.
  EXPECT_FALSE(staged_res_matches("new", "new"));
  EXPECT_FALSE(staged_res_matches("", ""));
  // Characters, not bytes: 79 of "é" and one more character differing after them still differs.
  const std::string accents = [] { std::string s; for (int i = 0; i < 79; ++i) s += "\u00e9"; return s; }();
  // The 79 accented letters fill 158 bytes. A cut at 80 bytes would keep 40 of them from each text
  // and wrongly find them equal; a cut at 80 characters still sees the differing last one.
  EXPECT_FALSE(staged_res_matches(accents + "a", accents + "b"));
}

TEST(StagedLabels, TheGateDecidesByAgeViewAndSessionStart) {
  using V = StagedTabView;
  const std::uint64_t made = 1'000'000;
  struct Case {
    const char* what;
    std::optional<std::string> res;
    StagedTabView view;
    std::uint64_t age;
    std::string step;
  };
  // Present holds the tab's AI, conversation id, birth in milliseconds and whether the id is
  // contested. Limits are inclusive, and 14,400,000 ms (4 hours) wins even over a tab ready for
  // writing. With staging at 1,000,000, a birth at 995,000 is accepted and one at 994,000 waits. A
  // birth of 0 means unknown and does not hold the label back.
  const Case cases[] = {
      {"unbound, 119,999 ms", "new", {V::Gone{}}, 119'999, "wait"},
      {"unbound, 120,000 ms", "new", {V::Gone{}}, 120'000, "give up: the tab the call opened was never identified"},
      {"no res at all", std::nullopt, {V::Unidentified{}}, 120'000, "give up: the tab the call opened was never identified"},
      {"4 hours, whatever the view", "r", {V::Present{"claude", "S", 0, false}}, 14'400'000,
       "give up: its tab's conversation got no id within 4 hours"},
      {"another AI", "r", {V::Present{"codex", "S", 0, false}}, 0, "give up: its tab now holds another AI"},
      {"empty ai is not another AI", "r", {V::Present{"", "S", 0, false}}, 0, "write S"},
      {"no sid yet", "r", {V::Present{"claude", "", 0, false}}, 0, "wait"},
      {"contested", "r", {V::Present{"claude", "S", 0, true}}, 0, "wait"},
      {"born 6 s before staging", "r", {V::Present{"claude", "S", made - 6'000, false}}, 0, "wait"},
      {"born 5 s before staging", "r", {V::Present{"claude", "S", made - 5'000, false}}, 0, "write S"},
      {"gone, 119,999 ms", "r", {V::Gone{}}, 119'999, "wait"},
      {"gone, 120,000 ms", "r", {V::Gone{}}, 120'000, "give up: its tab is no longer open"},
      {"unidentified waits", "r", {V::Unidentified{}}, 14'399'999, "wait"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_text(gate_staged_label_step(label(c.res, made), c.view, made + c.age)), c.step) << c.what;
  }
  // A clock behind the label counts as age 0.
  EXPECT_EQ(step_text(gate_staged_label_step(label("new", made), {V::Gone{}}, 0)), "wait");
}

TEST(StagedLabels, JobLabelsFollowTheJobState) {
  // Each row is the job state, the conversation id if there is one, and the expected step. An id
  // alone is not enough: "submit_unconfirmed" and an empty state wait even with one, and "failed"
  // gives up even with one. "done" with an empty id gives up, as no id can be waited for any more.
  const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
      {"needs_you", std::nullopt, "wait"},
      {"working", "S", "write S"},
      {"done", "", "give up: the job finished without a conversation id"},
      {"delivered", "S", "write S"},
      {"", "S", "wait"},
      {"submit_unconfirmed", "S", "wait"},
      {"failed", "S", "give up: the job ended without reaching its conversation"},
      {"failed", std::nullopt, "give up: the job ended without reaching its conversation"},
  };
  for (const auto& [state, sid, step] : cases) EXPECT_EQ(step_text(gate_job_label_step(state, sid)), step) << state;
}

TEST(StagedLabels, BindDropAndRemoveWorkByKey) {
  td::test::fresh_staged_labels();
  staged_label_stage({"k1", "claude", "Fix", {}, std::nullopt, 1});
  staged_label_stage({"k2", "codex", "", {"ui"}, std::nullopt, 2});
  // Binding an unknown key returns false, and dropping one changes nothing, so both labels are
  // still there afterwards.
  EXPECT_FALSE(staged_label_bind("nope", "r"));
  staged_label_drop("nope");
  EXPECT_EQ(staged_labels().size(), 2u);
  EXPECT_TRUE(staged_label_bind("k1", "r1"));
  EXPECT_EQ(staged_labels()[0].res, "r1");
  const StagedCounts counts = staged_label_counts();
  // k1 has a name and no tags, k2 tags and no name, so each label is counted on one side only.
  EXPECT_EQ(counts.with_name, 1u);
  EXPECT_EQ(counts.with_tags, 1u);
  staged_labels_remove({"k1"});
  ASSERT_EQ(staged_labels().size(), 1u);
  staged_label_drop("k2");
  EXPECT_TRUE(staged_labels().empty());
}

TEST_F(ThreadStoresTest, ACensusWritesGivesUpOrKeepsEachStagedLabel) {
  td::test::fresh_staged_labels();
  const std::uint64_t now = 1'700'000'000'000;
  // Tags are staged as given and cleaned when they reach the tag store: these three become "ui"
  // and the quoted one.
  staged_label_stage({"a", "claude", "Fix", {" ui ", "ui", "say \"hi\""}, "file:///a", now - 1'000});
  // At 200 s this label is past the 120 s allowed for a missing tab. It stays because the census
  // has a Codex row without an id or resource, which may be its tab.
  staged_label_stage({"b", "codex", "", {"x"}, "codex-b", now - 200'000});
  // Exactly 120,000 ms old with no matching row, so it is given up. The unidentified Codex row
  // does not help it, as this label is for another AI.
  staged_label_stage({"c", "claude", "Gone", {}, "file:///c", now - 120'000});
  staged_label_stage({"d", "claude", "Old", {}, "file:///d", now});
  const json census = {{"groups",
                        {{{"threads",
                           {{{"res", "file:///a"}, {"type", "claude"}, {"sid", "S1"}, {"sid_contested", json::array()}},
                            {{"type", "codex"}, {"sid", ""}},  // a Codex tab not identified yet
                            {{"res", "file:///d"}, {"type", "claude"}, {"sid", "S2"}}}}}}}};
  // S2 started 10 s before "d" was staged: an older conversation of that tab.
  const std::vector<json> sessions = {{{"session_id", "S2"}, {"born", (now - 10'000) / 1000}}};
  const auto decided = decide(census, sessions, now);
  ASSERT_EQ(decided.size(), 2u);
  EXPECT_EQ(decided[0].first, "a");
  EXPECT_EQ(step_text(decided[1].second), "give up: its tab is no longer open");
  EXPECT_EQ(ai_threads_names()["claude:S1"], "Fix");
  EXPECT_EQ(ai_threads_tags()["claude:S1"], json({"ui", "say \"hi\""}));
  std::vector<std::string> left;
  for (const StagedLabel& label : staged_labels()) left.push_back(label.key);
  // The two waiting labels remain in staging order; the written one and the abandoned one are both
  // gone.
  EXPECT_EQ(left, (Strings{"b", "d"}));
  EXPECT_TRUE(test::wait_for_log("[ai-threads] staged name 'Fix' attached to claude:S1 (its own tab file:///a)"));
  EXPECT_TRUE(test::wait_for_log(R"([ai-threads] staged tag(s) ["ui", "say \"hi\""] attached to claude:S1 (its own tab))"));
  EXPECT_TRUE(test::wait_for_log("[ai-threads] staged name 'Gone' / tags [] dropped: its tab is no longer open"));
  td::test::fresh_staged_labels();
}

TEST_F(ThreadStoresTest, ASessionsBirthIsReadFromAnyNonNegativeWholeNumber) {
  const std::uint64_t now = 1'700'000'000'000;
  const json census = {{"groups", {{{"threads", {{{"res", "file:///e"}, {"type", "claude"}, {"sid", "S"}}}}}}}};
  struct Case {
    const char* name;
    json born;
    const char* step;
  };
  // nlohmann keeps signed and unsigned integers as different number types, so both are tried with
  // the same moment. If either were not recognised, the birth would count as unknown and the label
  // would be written to an older conversation instead of waiting.
  const Case cases[] = {
      {"signed, 10 s before staging", json(static_cast<std::int64_t>((now - 10'000) / 1000)), "wait"},
      {"unsigned, 10 s before staging", json((now - 10'000) / 1000), "wait"},
      {"negative counts as unknown", json(std::int64_t{-5}), "write S"},
      {"a fraction counts as unknown", json(1.5), "write S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A label that waits stays staged, so it must be cleared before the next case stages the same
    // key.
    td::test::fresh_staged_labels();
    staged_label_stage({"e", "claude", "n", {}, "file:///e", now});
    const auto decided = decide(census, {{{"session_id", "S"}, {"born", c.born}}}, now);
    EXPECT_EQ(decided.empty() ? std::string("wait") : step_text(decided[0].second), c.step);
  }
  td::test::fresh_staged_labels();
}

TEST_F(ThreadStoresTest, ANewCodexPanelsLabelFindsItsRowByTheExtensionsResource) {
  td::test::fresh_staged_labels();
  const std::uint64_t now = 1'700'000'000'000;
  const std::string panel = "openai-codex://route/extension/panel/new?velk%3D17";
  staged_label_stage({"p", "codex", "n", {}, panel, now - 1'000});
  // The row's own res is "new", which never matches, so the label can reach it only through
  // ext_res. The sid is the one thing that changes between the two passes.
  const auto row = [&](const std::string& sid) {
    return json{{"groups", {{{"threads", {{{"res", "new"}, {"ext_res", panel}, {"type", "codex"}, {"sid", sid}}}}}}}};
  };
  // Before its first prompt the panel holds no conversation: the label waits.
  EXPECT_TRUE(decide(row(""), {}, now).empty());
  // The waiting pass must leave the label in place, or the second pass would have nothing to write
  // once the id appears.
  ASSERT_EQ(staged_labels().size(), 1u);
  const auto decided = decide(row("c0de"), {}, now);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(step_text(decided[0].second), "write c0de");
  EXPECT_EQ(ai_threads_names()["codex:c0de"], "n");
  EXPECT_TRUE(staged_labels().empty());
}

}  // namespace
}  // namespace td::ai
