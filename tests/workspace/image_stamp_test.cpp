#include "workspace/exec/image_stamp.h"

#include <gtest/gtest.h>

#include "base/slot.h"
#include "workspace/exec/runtime_exec.h"

namespace td::workspace {
namespace {

using Reply = std::expected<std::string, std::string>;

class ImageStamp : public ::testing::Test {
 protected:
  void TearDown() override { machine_exec().reset(); }
};

TEST_F(ImageStamp, ReadTrimsAndTreatsEveryProblemAsAbsent) {
  const std::vector<std::pair<Reply, std::optional<std::string>>> cases = {
      {Reply("v31-full  \n"), "v31-full"},
      {Reply("__MISSING__\n"), std::nullopt},
      {Reply("\n"), std::nullopt},
      {Reply(""), std::nullopt},
      {Reply(std::unexpected(std::string("machine did not answer"))), std::nullopt},
  };
  for (const auto& [reply, want] : cases) {
    std::vector<std::string> asked;
    base::ScopedInstall exec(machine_exec(), [&, reply = reply](MachineExec& e) {
      e.exec_in_distro = [&, reply](const std::vector<std::string>& args, std::stop_token) {
        asked = args;
        return reply;
      };
    });
    EXPECT_EQ(read_installed_version(), want);
    EXPECT_EQ(asked, (std::vector<std::string>{"bash", "-lc",
                                               "test -r /etc/velk-tarball-version && cat /etc/velk-tarball-version || "
                                               "echo __MISSING__"}));
  }
}

TEST_F(ImageStamp, WriteRetriesFourTimesWithWaits) {
  int calls = 0;
  int succeed_on = 3;
  std::vector<std::string> commands;
  machine_exec().install({.dexec_root = [&](const std::string& command) -> Reply {
    commands.push_back(command);
    if (++calls == succeed_on) return std::string();
    return std::unexpected("try " + std::to_string(calls) + " failed");
  }});
  std::vector<std::chrono::milliseconds> waits;
  StampWriteTiming timing;
  timing.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };

  ASSERT_TRUE(write_installed_version("v31-full", timing));
  EXPECT_EQ(commands, std::vector<std::string>(3, "echo v31-full > /etc/velk-tarball-version"));
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(2)));

  calls = 0;
  succeed_on = 99;
  waits.clear();
  auto failed = write_installed_version("v31-full", timing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "write /etc/velk-tarball-version failed after 4 tries: try 4 failed");
  EXPECT_EQ(waits.size(), 3u);
}

TEST_F(ImageStamp, WriteTakesOnlyPlainTags) {
  bool ran = false;
  machine_exec().install({.dexec_root = [&](const std::string&) -> Reply {
    ran = true;
    return std::string();
  }});
  for (const char* tag : {"", "v31; rm -rf /", "v31 full", "$(id)"}) {
    EXPECT_FALSE(write_installed_version(tag)) << tag;
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace td::workspace
