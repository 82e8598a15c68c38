// scripts/run.sh's own checks of its arguments, which end it before anything is installed, built or
// started. (The local trial itself boots the workspace machine: integration_local_trial_real_machine.)

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/child_process.h"

namespace {

TEST(RunScript, RefusesWhatItCannotDoBeforeStartingAnything) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"--approve without --local", {"--approve"}, {},
       "run: --approve only goes with --local (it approves the sign-in stand-in's request)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    td::base::ChildLaunch launch;
    launch.argv = {"bash", TD_SOURCE_DIR "/scripts/run.sh"};
    launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
    launch.env = c.env;
    // Were the check to let it through, it would neither build nor start the program.
    launch.env.emplace_back("TD_PROGRAM", "/bin/false");
    auto r = td::base::run(launch);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 2);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, c.error);
  }
}

}  // namespace
