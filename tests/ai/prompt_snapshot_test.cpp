// Transcript snapshots and the arrival proof: the needle rules as a table, and the snapshot and
// gained programs run by real bash and python3 against a private home holding transcripts.

#include "ai/inject/evidence.h"

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/appdata_fixture.h"
#include "base/slot.h"
#include "base/tasks.h"
#include "net/loopback_test_support.h"
#include "webview/webview_test_support.h"
#include "fixture_home.h"

namespace td::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::run_async;

// The proof that a prompt arrived has two halves: a snapshot stores the size of each transcript,
// and a later scan looks for a piece of the prompt, the needle, in what the transcripts gained
// since then. The plain functions that choose the needle, name a snapshot and parse the scan's
// answer are checked first, without running anything. The fixture tests then write transcripts,
// take a snapshot, change the files and compare the paths named. The snapshot has to come before
// the change, since text already present does not count, and failed scans yield an empty result
// instead of an error.
TEST(PromptNeedleTest, PicksTheSegmentMostLikelyToSurviveInATranscript) {
  const std::string line200(200, 'x');
  struct Case {
    const char* name;
    std::string prompt;
    std::string needle;
  };
  // The prompt is cut at quotes, backslashes and control characters, because JSON writes those
  // escaped and a needle holding them would not match the transcript's text. For example, say
  // "hello" now gives say, hello and now, and the longest wins. In the row on characters the 70
  // blanks are trimmed away, leaving 2 + 58 = 60 characters in 62 bytes; a cut by bytes would lose
  // the end.
  const Case cases[] = {
      {"a first line of 17 characters", "seventeen chars!!\nsecond line here", "seventeen chars!!"},
      {"two short lines: the longer", "short\nten chars!", "ten chars!"},
      {"equal longest: the later", "abcde\nfghij\nxy", "fghij"},
      {"a quoted word in the middle", "say \"hello\" now", "hello"},
      {"blanks around a segment are trimmed", "   the first line is long enough   \nnext", "the first line is long enough"},
      {"a tab cuts too: the longer trimmed segment", "  padded words  \t  and more text here", "and more text here"},
      {"only quotes and controls: the prompt itself", "\"\r\n\\\"", "\"\r\n\\\""},
      {"only white space", "   ", "   "},
      {"empty", "", ""},
      {"a long first line: its first 60 characters", line200, std::string(60, 'x')},
      {"characters, not bytes", std::string(70, ' ') + "\xC3\xA9\xC3\xA9" + std::string(58, 'e'),
       "\xC3\xA9\xC3\xA9" + std::string(58, 'e')},
      {"a CR ends the first segment", "Fix the parser today\r\nplease", "Fix the parser today"},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt_needle(c.prompt), c.needle) << c.name;
  // The no-segment fallback keeps 60 characters of the untrimmed prompt.
  EXPECT_EQ(prompt_needle(std::string(100, '"')), std::string(60, '"'));
}

TEST(PromptSnapshotTokenTest, HexNanosecondsAndTheCounter) {
  // The token is the time in lower-case hex without padding, a dash, then the counter in decimal.
  // Two snapshots with the same clock reading still get different tokens as long as the counter
  // moves on.
  EXPECT_EQ(prompt_snapshot_token(0x18f3a2b4c5d6e7f0ULL, 7), "18f3a2b4c5d6e7f0-7");
  EXPECT_EQ(prompt_snapshot_token(0, 0), "0-0");
}

TEST(GainedPathsTest, OnlyAJsonListOfTextsCounts) {
  struct Case {
    std::optional<std::string> line;
    std::vector<std::string> paths;
  };
  // One element that is no text spoils the whole list: ["a", 1] gives no paths at all, not just
  // "a". A missing line, broken JSON and an object all come out like an empty list.
  const Case cases[] = {
      {std::nullopt, {}},
      {"[]", {}},
      {R"(["/h/.claude/projects/p/a.jsonl", "/h/b.jsonl"])", {"/h/.claude/projects/p/a.jsonl", "/h/b.jsonl"}},
      {"not json", {}},
      {R"(["a", 1])", {}},
      {R"({"a": 1})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(gained_paths_from(c.line), c.paths) << c.line.value_or("(nothing)");
}

class PromptScanTest : public ::testing::Test {
 protected:
  fs::path transcript(const std::string& name) const { return home_.home() / ".claude/projects/-work" / name; }
  void write(const std::string& name, const std::string& text) const { home_.put(".claude/projects/-work/" + name, text); }
  // Opening in append mode keeps the old bytes, so the file grows by exactly the length of the
  // text. Binary mode keeps line ends from being translated, which would alter the sizes under
  // test.
  void append(const std::string& name, const std::string& text) const {
    std::ofstream out(transcript(name), std::ios::app | std::ios::binary);
    out << text;
  }
  // Moves the file's modification time into the past, as the scans judge the age of snapshots and
  // of new transcripts by it. It must be called after the last write, which would set the time to
  // now again.
  static void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }
  PromptSnapshot snapshot() const { return run_async(ai_threads_prompt_snapshot(scans_, base::system_clock(), scripts_)); }
  // The order in which the scan names the files is not part of the contract, so the paths are
  // sorted here and the expected lists are written in name order.
  std::vector<std::string> gained(const std::string& prompt, const PromptSnapshot& snap) const {
    auto paths = run_async(ai_threads_prompt_gained(scans_, scripts_, prompt, snap));
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  // The snapshot must not be empty, as its token is dereferenced for the file name. A missing or
  // broken file gives a discarded value instead of an exception, which the caller's is_object()
  // check then catches.
  json snapshot_file(const PromptSnapshot& snap) const {
    std::ifstream in(home_.home() / ".cache/tessaren/deliver" / (*snap.token + ".json"));
    return json::parse(in, nullptr, false);
  }

  // Must stay declared before scripts_: members are initialised in order of declaration, and the
  // runner is made from this home.
  testing::FixtureHome home_;
  // The scans run in the fixture home.
  const SessionScriptRunner scripts_ = home_.runner();
  // The test's own turns and numbering of the scans, as a delivery holds them.
  mutable PromptScans scans_;
};

TEST_F(PromptScanTest, TheSnapshotRecordsEveryTranscriptSizeAndPurgesOldSnapshots) {
  // The line is 10 characters plus the newline, hence the size 11 expected below. The empty
  // b.jsonl must still be listed, with 0.
  write("a.jsonl", "{\"line\":1}\n");
  write("b.jsonl", "");
  home_.put(".claude/projects/-work/notes.txt", "not a transcript");
  home_.put(".cache/tessaren/deliver/old.json", "{}");
  home_.put(".cache/tessaren/deliver/recent.json", "{}");
  home_.put(".cache/tessaren/deliver/old.tmp", "");
  const fs::path deliver = home_.home() / ".cache/tessaren/deliver";
  // Two hours is past the age at which a snapshot is purged, while recent.json was written just
  // now and stays. The equally old .tmp file shows that the purge touches only .json files.
  age(deliver / "old.json", std::chrono::hours(2));
  age(deliver / "old.tmp", std::chrono::hours(2));

  const PromptSnapshot first = snapshot();
  ASSERT_FALSE(first.is_empty());
  // The second run purges too, but the first snapshot is fresh and must survive it, as its file is
  // read below.
  const PromptSnapshot second = snapshot();
  ASSERT_FALSE(second.is_empty());
  EXPECT_NE(first.token, second.token);

  const json file = snapshot_file(first);
  ASSERT_TRUE(file.is_object()) << file;
  EXPECT_TRUE(file["at"].is_number_float());
  // The comparison is exact, so it also shows that notes.txt was left out.
  EXPECT_EQ(file["sizes"], json({{transcript("a.jsonl").string(), 11}, {transcript("b.jsonl").string(), 0}}));
  EXPECT_FALSE(fs::exists(deliver / "old.json"));
  EXPECT_TRUE(fs::exists(deliver / "recent.json"));
  EXPECT_TRUE(fs::exists(deliver / "old.tmp"));
  // Once the snapshot is complete its own temporary file must be gone, with only the .json left
  // under that token.
  EXPECT_FALSE(fs::exists(deliver / (*first.token + ".tmp")));
  // Written as one line with the usual separators.
  std::ifstream in(deliver / (*first.token + ".json"));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"sizes\": {"), std::string::npos) << text;
}

TEST_F(PromptScanTest, OnlyTranscriptsThatGainedThePromptAreNamed) {
  // The needle is the first line, 25 characters long. The full prompt would not be found, because
  // its line break is written as a backslash and an n in the transcript.
  const std::string prompt = "Fix the parser now please\nand run the tests";
  write("grew.jsonl", "{\"text\":\"older\"}\n");
  write("other.jsonl", "{\"text\":\"older\"}\n");
  write("before.jsonl", "{\"text\":\"Fix the parser now please\"}\n");  // held it already
  // The file ends in the middle of the needle and has no newline, so that a later append can
  // complete it.
  write("straddle.jsonl", "{\"text\":\"Fix the parser");
  const PromptSnapshot snap = snapshot();
  ASSERT_FALSE(snap.is_empty());
  // Nothing has grown yet, so before.jsonl is not named although it holds the needle.
  EXPECT_TRUE(gained(prompt, snap).empty());

  append("grew.jsonl", "{\"text\":\"Fix the parser now please\\nand run the tests\"}\n");
  append("other.jsonl", "{\"text\":\"something else entirely\"}\n");
  append("before.jsonl", "{\"text\":\"unrelated\"}\n");
  append("straddle.jsonl", " now please\"}\n");  // the needle crosses the old end
  // This file is not in the snapshot, so all of its text counts as gained, provided that it was
  // written recently.
  write("fresh.jsonl", "{\"text\":\"Fix the parser now please\"}\n");
  write("stale.jsonl", "{\"text\":\"Fix the parser now please\"}\n");  // appeared, but written long before
  age(transcript("stale.jsonl"), std::chrono::minutes(5));

  // With the empty needle used next, other.jsonl and before.jsonl join these three because they
  // grew as well, which makes five; stale.jsonl is still left out.
  EXPECT_EQ(gained(prompt, snap), (std::vector<std::string>{transcript("fresh.jsonl").string(),
                                                            transcript("grew.jsonl").string(),
                                                            transcript("straddle.jsonl").string()}));
  // An empty needle names every transcript that grew.
  EXPECT_EQ(gained("", snap).size(), 5u);
}

TEST_F(PromptScanTest, AGrowthBeyondTheTailIsSearchedOnlyInItsLast8MiB) {
  const std::string prompt = "needle that marks the prompt";
  write("big.jsonl", "start\n");
  write("chunks.jsonl", "start\n");
  const PromptSnapshot snap = snapshot();
  ASSERT_FALSE(snap.is_empty());
  // 20 MiB appended with the prompt near its beginning: outside the searched tail.
  append("big.jsonl", prompt + std::string(20 * 1024 * 1024, 'x'));
  // The prompt across the first 1 MiB boundary of the read: found through the carry.
  append("chunks.jsonl", std::string(1024 * 1024 - 10, 'y') + prompt + "\n");
  // In chunks.jsonl the prompt begins 10 bytes before the first MiB of growth is full, so 10 of
  // its 28 characters lie before that point and 18 after it. In big.jsonl the last 8 MiB hold
  // nothing but x.
  EXPECT_EQ(gained(prompt, snap), std::vector<std::string>{transcript("chunks.jsonl").string()});
  // The same prompt at the very end now lies within the searched tail, so big.jsonl is named as
  // well.
  append("big.jsonl", prompt);
  EXPECT_EQ(gained(prompt, snap).size(), 2u);
}

TEST_F(PromptScanTest, PromptTextNeverReachesTheShell) {
  // The first line has 57 characters, below the limit of 60, so it becomes the needle whole, with
  // its command substitutions, semicolon and single quotes.
  const std::string prompt = "$(touch pwned1) `touch pwned2` ; touch pwned3 'q' TDPYEOF\n$HOME";
  write("a.jsonl", "");
  const PromptSnapshot snap = snapshot();
  ASSERT_FALSE(snap.is_empty());
  append("a.jsonl", "$(touch pwned1) `touch pwned2` ; touch pwned3 'q' TDPYEOF");
  // The match shows that the needle reached the program character for character; the missing files
  // checked next show that no part of it was run.
  EXPECT_EQ(gained(prompt, snap), std::vector<std::string>{transcript("a.jsonl").string()});
  // A relative touch would leave its file in the directory the command ran in, so both the fixture
  // home and the test's own directory are looked at.
  for (const fs::path& dir : {home_.home(), fs::current_path()}) {
    for (const char* name : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
}

TEST_F(PromptScanTest, FailuresGiveAnEmptySnapshotAndNothingGained) {
  // An empty snapshot answers at once, without running anything.
  EXPECT_TRUE(gained("anything", PromptSnapshot{}).empty());
  // The count of runs proves the early return; an empty answer alone could also come from a scan
  // that ran and found nothing.
  EXPECT_EQ(home_.runs(), 0);
  // A snapshot file that is gone.
  EXPECT_TRUE(gained("anything", PromptSnapshot{"no-such-token"}).empty());
  // From here to answer_normally() the runner fails each command. The token "1-0" is not empty, so
  // the gained call below really goes to the runner instead of returning early.
  home_.fail_with("exit 1: the workspace is stopped");
  EXPECT_TRUE(snapshot().is_empty());
  EXPECT_TRUE(gained("anything", PromptSnapshot{"1-0"}).empty());
  home_.answer_normally();
  // Only the trimmed output's last line counts.
  EXPECT_EQ(run_async(prompt_scan_exec(scans_, scripts_, "print('noise')\nprint('ok   ')\nprint()")), "ok");
  // A program that prints nothing and one that exits with an error both give no answer, so a
  // caller cannot take either for an empty list.
  EXPECT_EQ(run_async(prompt_scan_exec(scans_, scripts_, "pass")), std::nullopt);
  EXPECT_EQ(run_async(prompt_scan_exec(scans_, scripts_, "import sys\nsys.exit(3)")), std::nullopt);
}

TEST_F(PromptScanTest, ScansRunOneAtATimeAndALongOneIsKilled) {
  // Each program writes its start and end around a pause: with one scan at a time they never
  // interleave.
  const std::string log = (home_.home() / "scans.log").string();
  // The pause between the two writes gives other scans time to cut in; if two ran together, a
  // second "start" would appear before the first "end".
  const std::string script = fmt::format(
      "import time\nopen('{0}', 'a').write('start\\n')\ntime.sleep(0.2)\nopen('{0}', 'a').write('end\\n')\n"
      "print('done')",
      log);
  // The text is taken by value so that the coroutine owns its copy. The captured this lives in the
  // lambda object, which therefore has to outlast the run; it does, as run_async returns before
  // the test ends.
  auto three = [this](std::string text) -> boost::asio::awaitable<std::vector<std::optional<std::string>>> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<std::future<std::optional<std::string>>> running;
    for (int i = 0; i < 3; ++i) {
      // All three are started before any is waited for, so they really compete for the turn in
      // scans_.
      running.push_back(boost::asio::co_spawn(executor, prompt_scan_exec(scans_, scripts_, text), boost::asio::use_future));
    }
    std::vector<std::optional<std::string>> answers;
    for (auto& one : running) {
      // get() blocks its thread, so it is handed to post_blocking; called directly, it could stop
      // the executor that the scans themselves need in order to finish. The reference stays valid
      // because the vector no longer changes.
      auto wait = [&one] { return one.get(); };
      answers.push_back(co_await base::post_blocking("wait", std::move(wait)));
    }
    co_return answers;
  };
  EXPECT_EQ(run_async(three(script)), (std::vector<std::optional<std::string>>(3, "done")));
  std::ifstream in(log);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, "start\nend\nstart\nend\nstart\nend\n");

  // Killed, the program's command fails: whatever it printed before counts for nothing.
  EXPECT_EQ(run_async(prompt_scan_exec(scans_, scripts_, "import time\nprint('early', flush=True)\ntime.sleep(30)\nprint('late')", nullptr,
                                       PromptScanLimits{.kill_secs = 1})),
            std::nullopt);
}

}  // namespace
}  // namespace td::ai
