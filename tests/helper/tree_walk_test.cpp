// The root helper's walk through the machine's tree, judged on the folders the kernel holds open:
// the time zone command on a scratch pool, and the race of every tree-writing command against a
// machine root that swaps the tree's folders with links out of it while the command runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helper_runner.h"
#include "support/requirement.h"

namespace fs = std::filesystem;
using namespace td::helper::testing;
using namespace std::chrono_literals;

namespace {

const std::string kRaceScript = TD_SOURCE_DIR "/tests/helper/race/tree-race.sh";

std::string fatal(const std::string& message) { return "tessaren-workspace: " + message + "\n"; }

void require_root() {
  if (!is_root()) TD_REQUIREMENT_MISSING() << "the root helper only runs as root; run the tests as root";
}

// A scratch machines pool whose machine knows two time zones, and a folder beside it.
class TimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    require_root();
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(pool());
    fs::permissions(pool(), fs::perms::owner_all);
    write_file(pool() + "/.tessaren-scratch-pool", "");
    fs::create_directories(at("etc"));
    fs::create_directories(at("usr/share/zoneinfo/Europe"));
    write_file(at("usr/share/zoneinfo/Europe/Berlin"), "zone");
    write_file(at("usr/share/zoneinfo/UTC"), "zone");
    fs::create_directories(outside());
    write_file(outside() + "/timezone", "precious\n");
  }

  std::string pool() const { return dir_ / "pool"; }
  std::string at(const std::string& rel) const { return pool() + "/Velk-Workspace/" + rel; }
  std::string outside() const { return dir_ / "outside"; }
  Outcome set(const std::string& zone) {
    return run_helper({"--set-timezone", zone}, {.env = {{"TESSAREN_SCRATCH_POOL", pool()}}});
  }

  TempDir dir_;
};

}  // namespace

TEST_F(TimeZone, IsWrittenIntoTheTreeOnceAndNeverThroughALink) {
  auto first = set("Europe/Berlin");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Velk-Workspace follows Europe/Berlin\n");
  EXPECT_EQ(read_file(at("etc/timezone")), "Europe/Berlin\n");
  EXPECT_EQ(fs::read_symlink(at("etc/localtime")), "/usr/share/zoneinfo/Europe/Berlin");

  auto again = set("Europe/Berlin");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Velk-Workspace already follows Europe/Berlin\n");

  auto unknown = set("Mars/Olympus");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, fatal("Velk-Workspace knows no time zone Mars/Olympus"));

  // A link planted at the file is replaced; one at the folder is refused, naming that folder.
  fs::remove(at("etc/timezone"));
  fs::create_symlink(outside() + "/timezone", at("etc/timezone"));
  auto replaced = set("UTC");
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_FALSE(fs::is_symlink(at("etc/timezone")));
  EXPECT_EQ(read_file(at("etc/timezone")), "UTC\n");

  fs::rename(at("etc"), at("etc.real"));
  fs::create_symlink(outside(), at("etc"));
  auto refused = set("Europe/Berlin");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, fatal("refusing etc/timezone in Velk-Workspace: etc is a symbolic link") +
                             fatal("could not set the time zone of Velk-Workspace"));
  EXPECT_EQ(read_file(outside() + "/timezone"), "precious\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);

  // A link on the way to the zone's file is refused too.
  fs::remove_all(at("usr/share/zoneinfo/Europe"));
  fs::create_symlink(outside(), at("usr/share/zoneinfo/Europe"));
  auto linked_zone = set("Europe/Berlin");
  EXPECT_EQ(linked_zone.status, 1);
  EXPECT_EQ(linked_zone.err,
            fatal("refusing usr/share/zoneinfo/Europe/Berlin in Velk-Workspace: usr/share/zoneinfo/Europe is a symbolic "
                  "link") +
                fatal("Velk-Workspace knows no time zone Europe/Berlin"));
}

// Each command that writes or removes in the machine's tree, called while the race swaps the
// folders it writes in with links to a folder outside the tree (the script says which, and how it
// counts): no call changes anything outside, and with the race ended the command does its job. The
// commands race side by side, each in a mount namespace and on a tmpfs of its own.
TEST(TreeRace, NoCallLandsOutsideTheTree) {
  require_root();
  if (run_argv({"unshare", "-m", "--propagation", "private", "true"}).status != 0) {
    TD_REQUIREMENT_MISSING() << "this host cannot make mount namespaces";
  }
  constexpr int kCalls = 1500;
  const std::vector<std::string> commands = {"timezone", "hostname", "machine-id", "journal"};
  std::vector<TempDir> dirs(commands.size());
  std::vector<td::base::Child> races;
  for (size_t i = 0; i < commands.size(); ++i) {
    ASSERT_FALSE(dirs[i].path().empty());
    td::base::ChildLaunch launch;
    launch.argv = {"unshare", "-m", "--propagation", "private", kRaceScript, helper_script(), TD_EXCHANGE_RACE,
                   commands[i], std::to_string(kCalls), dirs[i].path()};
    launch.env_remove = {"SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND"};
    auto child = td::base::Child::spawn(launch);
    ASSERT_TRUE(child.has_value()) << child.error();
    races.push_back(std::move(*child));
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    auto done = races[i].wait({.time_limit = 14min, .on_line = {}});
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(done->exit_code, 0) << done->out << done->err.substr(0, 2000);
    std::map<std::string, long> counts;
    std::vector<std::string> other;
    std::istringstream lines(done->out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string key;
      long value = 0;
      if (words >> key >> value) counts[key] = value;
      else other.push_back(line);
    }
    EXPECT_EQ(counts["calls"], kCalls) << done->out;
    EXPECT_EQ(counts["escaped"], 0) << done->out;
    EXPECT_EQ(counts["leaked"], 0) << done->out;
    // The race really ran beside the calls.
    EXPECT_GE(counts["exchanges"], kCalls) << done->out;
    EXPECT_EQ(other, (std::vector<std::string>{"quiet ok"})) << done->out;
    RecordProperty(commands[i] + "_landed_under_race", std::to_string(counts["landed"]));
    RecordProperty(commands[i] + "_exchanges", std::to_string(counts["exchanges"]));
  }
}
