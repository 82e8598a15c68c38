// The mention roster: its script run with python3 on fixture homes, and the stored answer's reuse
// and fallback.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/fixture_home.h"
#include "ai/sessions/mention_roster.h"
#include "base/tasks.h"
#include "support/fresh_session_caches.h"

namespace td::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;


// No process has this id (ids stay far below it).
constexpr int kDeadPid = 2'000'000'000;

class MentionRosterTest : public ::testing::Test {
 protected:
  // The stored roster is shared by the whole process, so it is dropped before and after each test;
  // otherwise an answer kept by one test could be reused, or served as the fallback, in the next.
  MentionRosterTest() { td::test::fresh_mention_roster(); }
  ~MentionRosterTest() override { td::test::fresh_mention_roster(); }
  testing::FixtureHome home_;
  // The roster as the fixture home's workspace answers it.
  MentionRoster roster(MentionRosterLimits limits = {}) {
    // The coroutine runs on the task executor while get() blocks the calling thread until the
    // roster is there; an exception thrown inside it is rethrown here and fails the test.
    return boost::asio::co_spawn(base::task_executor(), ai_threads_mention_roster(home_.runner(), limits),
                                 boost::asio::use_future)
        .get();
  }
};

TEST_F(MentionRosterTest, TheScriptKeepsLiveInteractiveAgentsAndAsksTheToolOnlyWhenTheRosterNamesNobody) {
  // Only the first two entries can be kept: S1 gives neither kind nor pid, and S2 is interactive
  // with the pid of this running test. S3 is a background agent, S4's process is dead, S5 has no
  // name and the last has no session id.
  const json entries = json::array({
      {{"sessionId", "S1"}, {"name", "Ada"}},
      {{"sessionId", "S2"}, {"name", "Bo"}, {"kind", "interactive"}, {"pid", ::getpid()}},
      {{"sessionId", "S3"}, {"name", "Cy"}, {"kind", "background"}},
      {{"sessionId", "S4"}, {"name", "Di"}, {"pid", kDeadPid}},
      {{"sessionId", "S5"}},
      {{"name", "Ed"}},
  });
  const MentionRoster kept{{"S1", "Ada"}, {"S2", "Bo"}};
  const MentionRoster from_tool{{"T1", "Scout"}};
  const struct {
    std::string name;
    std::optional<std::string> roster_file;
    bool has_tool;
    MentionRoster expected;
  } cases[] = {
      {"a list", entries.dump(), true, kept},
      {"its agents", json{{"agents", entries}}.dump(), true, kept},
      {"its sessions", json{{"sessions", entries}}.dump(), true, kept},
      {"nobody live: the tool's list", json::array({entries[2], entries[3]}).dump(), true, from_tool},
      {"no roster file: the tool's list", std::nullopt, true, from_tool},
      {"not JSON: the tool's list", "{\"agents\":", true, from_tool},
      {"a fault partway: nothing kept, the tool's list",
       json::array({entries[0], {{"sessionId", "S6"}, {"name", "Fa"}, {"pid", "not a number"}}}).dump(), true,
       from_tool},
      {"neither", std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A roster file or tool left by the previous case would answer for this one, so both go first;
    // remove_all accepts a path that does not exist.
    std::filesystem::remove_all(home_.home() / ".claude");
    std::filesystem::remove_all(home_.bin() / "claude");
    if (c.roster_file) home_.put(".claude/daemon/roster.json", *c.roster_file);
    if (c.has_tool) {
      // Any call other than "agents --json" exits with 3. Of the three rows printed, only T1 has
      // both an id and a name, which is why from_tool holds one agent.
      home_.tool("claude", R"([ "$1 $2" = "agents --json" ] || exit 3
echo '[{"sessionId":"T1","name":"Scout"},{"sessionId":"T2"},{"name":"Nobody"}]'
)");
    }
    td::test::fresh_mention_roster();
    EXPECT_EQ(roster(), c.expected);
  }
}

TEST_F(MentionRosterTest, AnAnswerIsReusedWhileFreshAndTheLastGoodOneOutlivesAFailingWorkspace) {
  home_.put(".claude/daemon/roster.json", R"([{"sessionId":"S1","name":"Ada"}])");
  const MentionRosterLimits limits{.script = 2000ms, .fresh = 300ms};
  EXPECT_EQ(roster(limits), (MentionRoster{{"S1", "Ada"}}));
  EXPECT_EQ(roster(limits), (MentionRoster{{"S1", "Ada"}}));
  // Two asks but one run: the second was answered from the store, within the 300 ms.
  EXPECT_EQ(home_.runs(), 1);

  std::this_thread::sleep_for(350ms);
  home_.put(".claude/daemon/roster.json", R"([{"sessionId":"S2","name":"Bo"}])");
  EXPECT_EQ(roster(limits), (MentionRoster{{"S2", "Bo"}}));
  EXPECT_EQ(home_.runs(), 2);

  // A failing workspace, then one slower than the limit: the last good roster, however old.
  std::this_thread::sleep_for(350ms);
  home_.fail_with("the workspace is not answering");
  EXPECT_EQ(roster(limits), (MentionRoster{{"S2", "Bo"}}));
  home_.fail_with("late", 1500ms);
  EXPECT_EQ(roster({.script = 200ms, .fresh = 300ms}), (MentionRoster{{"S2", "Bo"}}));
  // Both failing asks ran, taking the count from 2 to 4, so the old roster is served only after
  // the workspace was tried, and serving it does not make it fresh again.
  EXPECT_EQ(home_.runs(), 4);

  // Never fetched: an empty roster, and nothing stored.
  td::test::fresh_mention_roster();
  home_.fail_with("the workspace is not answering");
  // Had this empty answer been stored, the next ask would fall within its 300 ms and get it back
  // instead of Bo, whose roster file is still in place.
  EXPECT_TRUE(roster(limits).empty());
  home_.answer_normally();
  EXPECT_EQ(roster(limits), (MentionRoster{{"S2", "Bo"}}));
}

TEST(MentionRosterLine, OnlyAnObjectsTextMembersCount) {
  // Members that are not text are dropped one by one, so S2 and S3 do not cost S1 its place.
  EXPECT_EQ(mention_roster_from(R"({"S1":"Ada","S2":7,"S3":null})"), (MentionRoster{{"S1", "Ada"}}));
  EXPECT_TRUE(mention_roster_from("[]").empty());
  EXPECT_TRUE(mention_roster_from("Traceback (most recent call last):").empty());
}

}  // namespace
}  // namespace td::ai
