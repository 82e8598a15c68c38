/*
 * Checks how the installed image's version is read from and written to a stamp file inside the
 * machine. Each test hands InstalledVersion lambdas in place of the machine's two command paths,
 * one for reading and one for writing as root, and records what they were asked to run. A test
 * clock stands in for real time, so the waits between write tries can be measured exactly.
 */
#include "core/workspace/exec/image_stamp.h"

#include <gtest/gtest.h>

#include "support/test_clock.h"

namespace td::workspace {
namespace {

using Reply = std::expected<std::string, std::string>;
using namespace std::chrono_literals;

TEST(ImageStamp, ReadTrimsAndTreatsEveryProblemAsAbsent) {
  // The caller gets either a tag or nothing: the marker for an unreadable file, a blank reply and
  // a failed command all look the same to it.
  const std::vector<std::pair<Reply, std::optional<std::string>>> cases = {
      {Reply("v31-full  \n"), "v31-full"},
      {Reply("__MISSING__\n"), std::nullopt},
      {Reply("\n"), std::nullopt},
      {Reply(""), std::nullopt},
      {Reply(std::unexpected(std::string("machine did not answer"))), std::nullopt},
  };
  for (const auto& [reply, want] : cases) {
    std::vector<std::string> asked;
    test::TestClock clock;
    const InstalledVersion stamp({.exec_in_distro =
                                      [&, reply = reply](const std::vector<std::string>& args, std::stop_token) {
                                        asked = args;
                                        return reply;
                                      },
                                  .dexec_root = {},
                                  .clock = clock});
    EXPECT_EQ(stamp.read(), want);
    // The final echo turns a missing file into an ordinary reply, so the command itself need not
    // fail.
    EXPECT_EQ(asked, (std::vector<std::string>{"bash", "-lc",
                                               "test -r /etc/velk-tarball-version && cat /etc/velk-tarball-version || "
                                               "echo __MISSING__"}));
  }
}

TEST(ImageStamp, WriteRetriesFourTimesWithWaits) {
  int calls = 0;
  // The count goes up before it is compared, so 3 means two failures and then a success.
  int succeed_on = 3;
  std::vector<std::string> commands;
  // Each try notes how much time had passed on the clock when it ran: the waits between tries.
  test::TestClock clock;
  const auto start = clock.now();
  std::vector<std::chrono::milliseconds> at;
  const InstalledVersion stamp({.exec_in_distro = {},
                                .dexec_root = [&](const std::string& command) -> Reply {
                                  commands.push_back(command);
                                  at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start));
                                  if (++calls == succeed_on) return std::string();
                                  return std::unexpected("try " + std::to_string(calls) + " failed");
                                },
                                .clock = clock});

  ASSERT_TRUE(stamp.write("v31-full"));
  EXPECT_EQ(commands, std::vector<std::string>(3, "echo v31-full > /etc/velk-tarball-version"));
  // Two failures mean two waits of 2 s, and nothing runs after the success at 4 s.
  EXPECT_EQ(at, (std::vector<std::chrono::milliseconds>{0s, 2s, 4s}));

  calls = 0;
  // Beyond the four tries allowed, so every one fails.
  succeed_on = 99;
  at.clear();
  // The clock already stands 4 s on from the first write, so the second is measured from a new
  // start.
  const auto again = clock.now();
  auto failed = stamp.write("v31-full");
  ASSERT_FALSE(failed);
  // Only the last try's error is passed on.
  EXPECT_EQ(failed.error(), "write /etc/velk-tarball-version failed after 4 tries: try 4 failed");
  EXPECT_EQ(at.size(), 4u);
  EXPECT_EQ(clock.now() - again, 6s);  // three waits, none after the last try
}

TEST(ImageStamp, WriteTakesOnlyPlainTags) {
  bool ran = false;
  test::TestClock clock;
  const InstalledVersion stamp({.exec_in_distro = {},
                                .dexec_root = [&](const std::string&) -> Reply {
                                  ran = true;
                                  return std::string();
                                },
                                .clock = clock});
  // The tag goes unquoted into a shell command, where a space, a semicolon or $( would change what
  // runs. An empty stamp would read back as absent.
  for (const char* tag : {"", "v31; rm -rf /", "v31 full", "$(id)"}) {
    EXPECT_FALSE(stamp.write(tag)) << tag;
  }
  // The lambda would have succeeded, so the refusals come from the tag check, before any command
  // is run.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace td::workspace
