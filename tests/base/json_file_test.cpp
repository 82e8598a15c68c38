/*
 * Checks how JSON files are written, locked, read and set aside when damaged. write_file_atomic()
 * fills a temporary file and renames it over the target, so a failure must leave neither a partial
 * target nor a stray file. Updates need lock_file() held from load to write. read_json_file()
 * reports a state, while load_json_store() also moves a malformed file out of the way and logs it.
 */
#include "base/json_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/appdata_fixture.h"

namespace td::base {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class JsonFileTest : public test::AppDataTest {
 protected:
  fs::path dir() const { return root_; }
  // Leaves out the test log, which shares the folder, and sorts, because directory iteration has
  // no set order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename() != "test.log") out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Keeps the set-id and sticky bits too, so an unexpected one would fail the comparison.
  return st.st_mode & 07777;
}

TEST_F(JsonFileTest, WritesWholeFileWithTheGivenModeAndLeavesNoTemporaryFile) {
  // Under this umask a plain open with 0644 would give 0600, so the check below needs the mode to
  // be set explicitly. The umask is process-wide and is restored further down.
  mode_t old_umask = ::umask(0077);
  fs::path p = dir() / "state.json";
  ASSERT_TRUE(write_file_atomic(p, "{\"a\":1}"));
  EXPECT_EQ(slurp(p), "{\"a\":1}");
  EXPECT_EQ(mode_of(p), 0600u);

  ASSERT_TRUE(write_file_atomic(p, "second", 0644));  // the mode is exact, not cut by the umask
  EXPECT_EQ(slurp(p), "second");
  EXPECT_EQ(mode_of(p), 0644u);
  ::umask(old_umask);

  ASSERT_TRUE(write_file_atomic(p, ""));
  EXPECT_EQ(slurp(p), "");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

TEST_F(JsonFileTest, FailedWriteReportsTheReasonAndLeavesNothingBehind) {
  // Missing parent folders are not created; the error names the path.
  auto r = write_file_atomic(dir() / "no-such-folder" / "x.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no-such-folder"), std::string::npos) << r.error();

  // A directory in the target's place: the rename fails and the temporary file is removed.
  fs::create_directory(dir() / "taken");
  spit(dir() / "taken" / "inside", "x");
  r = write_file_atomic(dir() / "taken", "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rename"), std::string::npos) << r.error();
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

TEST_F(JsonFileTest, ReadModifyWriteUnderTheLockLosesNoUpdate) {
  fs::path p = dir() / "counter.json";
  ASSERT_TRUE(write_file_atomic(p, "{\"n\":0}"));
  constexpr int kThreads = 6, kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Spell the path differently in half of the threads: it is still one file.
        FileLock lock = lock_file(t % 2 ? p : dir() / "." / "counter.json");
        // The lock lasts to the end of the round, so it covers load, change and write. If the
        // write came after its release, two threads could both read 5 and both store 6.
        auto doc = load_json_store(p, "test");
        // A failed ASSERT leaves this thread's function but does not stop the others; the total
        // below would then fall short.
        ASSERT_TRUE(doc);
        (*doc)["n"] = (*doc)["n"].get<int>() + 1;
        ASSERT_TRUE(write_file_atomic(p, doc->dump()));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Six threads of 40 rounds must give 240.
  EXPECT_EQ(slurp(p), fmt::format("{{\"n\":{}}}", kThreads * kRounds));
  // The locking leaves no file of its own in this folder.
  EXPECT_EQ(names(), std::vector<std::string>{"counter.json"});
}

TEST_F(JsonFileTest, ReadsJsonLeniently) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no file
    JsonFile::State state;
  };
  // The state speaks of parsing, not of shape: an array is ok, while an existing empty file is
  // malformed, not missing.
  const Case cases[] = {
      {"missing", std::nullopt, JsonFile::State::missing},
      {"object", "{\"a\":true}", JsonFile::State::ok},
      {"with byte-order mark", "\xEF\xBB\xBF{\"a\":true}", JsonFile::State::ok},
      {"array", "[1,2]", JsonFile::State::ok},
      {"empty", "", JsonFile::State::malformed},
      {"truncated", "{\"a\":tr", JsonFile::State::malformed},
      {"not UTF-8", "{\"a\":\"\xff\"}", JsonFile::State::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir() / "f.json";
    fs::remove(p);
    if (c.bytes) spit(p, *c.bytes);
    JsonFile f = read_json_file(p);
    EXPECT_EQ(f.state, c.state) << f.error;
    if (c.state == JsonFile::State::ok) {
      EXPECT_TRUE(f.error.empty());
    } else {
      // Callers can rely on a null value and a reason whenever the state is not ok.
      EXPECT_TRUE(f.value.is_null());
      EXPECT_FALSE(f.error.empty());
    }
  }
  EXPECT_EQ(strip_bom("\xEF\xBB\xBFx"), "x");
  // Two of the three mark bytes are not a mark, so the text comes back whole.
  EXPECT_EQ(strip_bom("\xEF\xBB"), "\xEF\xBB");
}

TEST_F(JsonFileTest, MalformedStoreIsKeptAsideAndLogged) {
  fs::path p = dir() / "store.json";
  // An older .bad file is replaced, so just the latest damage is kept.
  spit(dir() / "store.json.bad", "older damage");
  spit(p, "{not json");
  EXPECT_EQ(load_json_store(p, "store"), std::nullopt);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(slurp(dir() / "store.json.bad"), "{not json");
  std::string log = log_text();
  EXPECT_NE(log.find("[store] store.json is damaged ("), std::string::npos) << log;
  EXPECT_NE(log.find("kept it aside as " + (dir() / "store.json.bad").string()),
            std::string::npos)
      << log;

  // Missing files are not damage: nothing is logged.
  clear_log();
  // The first load moved the file away, so the same path now counts as missing.
  EXPECT_EQ(load_json_store(p, "store"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir() / "test.log"));

  // With nothing to move, the call reports failure.
  auto moved = set_aside_bad_file(dir() / "absent.json", "store");
  EXPECT_FALSE(moved);
}

}  // namespace
}  // namespace td::base
