/*
 * Drives the stored setup flags through a real file: a test writes raw text, calls the reader or
 * writer, then compares the answer, the exact bytes left on disk or the log. The cases cover
 * fallback, merging, damage and parallel writers. The last two tests use no file and cover the
 * current setup step and UTC time text.
 */
#include "base/setup_flags.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/appdata_fixture.h"
#include "base/dirs.h"

namespace td::base {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class SetupFlagsTest : public test::AppDataTest {
 protected:
  fs::path flags_file() { return dirs_path("setup-flags.json"); }
};

TEST_F(SetupFlagsTest, ReaderFallsBackToTheDefaultUnlessTheMemberIsABoolean) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool with_true_default;  // answer for default true
  };
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"not JSON", "{flags", true},
      {"array", "[true]", true},
      {"text false", R"({"k":"false"})", true},
      {"number", R"({"k":1})", true},
      {"other key", R"({"j":false})", true},
      {"boolean false", R"({"k":false})", false},
      {"boolean false after a byte-order mark", "\xEF\xBB\xBF{\"k\":false}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(flags_file());
    if (c.file) spit(flags_file(), *c.file);
    EXPECT_EQ(setup_flag_or("k", true), c.with_true_default);
    // No row stores true, so the reader without a default argument must answer false for unusable
    // files and a stored false alike.
    EXPECT_FALSE(setup_flag("k"));
  }
  spit(flags_file(), R"({"k":true})");
  EXPECT_TRUE(setup_flag("k"));
}

TEST_F(SetupFlagsTest, WriterKeepsOtherMembersSortedAndCompactAndLogs) {
  spit(flags_file(), R"({"c": false, "a": true})");
  set_setup_flag("b", true);
  EXPECT_EQ(slurp(flags_file()), R"({"a":true,"b":true,"c":false})");
  set_setup_flag("a", false);
  EXPECT_EQ(slurp(flags_file()), R"({"a":false,"b":true,"c":false})");
  std::string log = log_text();
  EXPECT_NE(log.find("[flags] b = true"), std::string::npos) << log;
  EXPECT_NE(log.find("[flags] a = false"), std::string::npos) << log;

  // Replaces a value of another type.
  spit(flags_file(), R"({"a":"yes"})");
  set_setup_flag("a", true);
  EXPECT_EQ(slurp(flags_file()), R"({"a":true})");
}

TEST_F(SetupFlagsTest, DamagedFileIsKeptAsideBeforeStartingAfresh) {
  // The first text does not parse; the second is valid JSON but not an object, so it has no
  // members to keep.
  for (const char* damaged : {"{\"a\":tru", "[1,2]"}) {
    SCOPED_TRACE(damaged);
    spit(flags_file(), damaged);
    set_setup_flag("vd_exit_with_td", false);
    EXPECT_EQ(slurp(flags_file()), R"({"vd_exit_with_td":false})");
    // In the second round the .bad file already holds the first text, so this also proves that an
    // older copy is replaced.
    EXPECT_EQ(slurp(config() / "setup-flags.json.bad"), damaged);
    EXPECT_NE(log_text().find("[flags] setup-flags.json is damaged"), std::string::npos);
  }
}

TEST_F(SetupFlagsTest, ConcurrentWritersLoseNoFlag) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread writes ten keys of its own, so all 80 must survive; overlapping
    // read-change-write rounds would drop some. The loop changes t while threads run, hence the
    // copy.
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) set_setup_flag(fmt::format("k{}_{}", t, i), true);
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(setup_flag(fmt::format("k{}_{}", t, i)));
  }
}

TEST(SetupStep, CurrentStepIsEmptyUntilSet) {
  EXPECT_EQ(current_setup_step(), "");
  set_current_setup_step("install-runtime");
  EXPECT_EQ(current_setup_step(), "install-runtime");
  set_current_setup_step("");
  EXPECT_EQ(current_setup_step(), "");
}

TEST(ChronoLike, FormatsUtcFromTheEpoch) {
  EXPECT_EQ(chrono_like(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(chrono_like(-5), "1970-01-01T00:00:00Z");
  // The last second of a leap day: one more would give 1 March 2024.
  EXPECT_EQ(chrono_like(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(chrono_like(951782400), "2000-02-29T00:00:00Z");
  // The clock's value is unknown, so only the length is fixed: 10 for the date, T, 8 for the time,
  // Z.
  EXPECT_EQ(chrono_like_now().size(), 20u);
}

}  // namespace
}  // namespace td::base
