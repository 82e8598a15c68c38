// The skills keeper against the real root helper and the cached test image: a pass writes the
// built-in set into the work user's home, a pass with the package published leaves it to the
// package, and the figure of delivery in pieces against one command fed on standard input. The
// machine name is the host's one: this runs only from the ctest entry that holds the workspace
// machine lock, and never touches a Velk-Workspace that is not the test image's.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/child_process.h"
#include "base/tasks.h"
#include "base/text.h"
#include "setup/linux_skills.h"
#include "fresh_machine.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/exec_gates.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "workspace/image_server.h"
#include "workspace/runtime/boot_sequence.h"
#include "workspace/runtime/nspawn_runtime.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/held_children.h"
#include "core/workspace/exec/service_timing.h"

namespace td::setup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using workspace::testing::run_argv;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RealSkillsKeeper : public testing::FreshMachineTest {
 protected:
  // The Claude command-line tool makes this folder on its first start; the keeper waits for it.
  void boot_with_claude_folder() {
    ASSERT_NO_FATAL_FAILURE(boot());
    auto made = workspace::dexec("mkdir -p ~/.claude");
    ASSERT_TRUE(made) << made.error();
  }
};

TEST_F(RealSkillsKeeper, WritesTheBuiltInSetAndDefersToAPublishedPackage) {
  ASSERT_NO_FATAL_FAILURE(boot_with_claude_folder());
  skills::KeeperTiming timing;
  timing.passes = 1;

  // The image's package tool answers every package as published; with its registry unreachable
  // the package layer finds none, and the keeper writes its own set.
  auto unreachable = workspace::dexec_root("touch /etc/velk-wiki-fail");
  ASSERT_TRUE(unreachable) << unreachable.error();
  const auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(base::task_executor(), skills::run_keeper(timing, {}, base::system_clock()), boost::asio::use_future).get();
  std::printf("[ figures  ] one keeper pass on the test machine (probe, package layer, %zu delivery commands): %.1f s\n",
              skills::delivery_commands(skills::apply_script()).size(), seconds_since(started));

  EXPECT_NE(download_->env().log().find(
                "[linux-skills] linux skills: 62 in the set, 62 rewritten, 0 Windows-only removed"),
            std::string::npos)
      << download_->env().log();
  auto count = workspace::dexec("ls /home/velk/.claude/skills/*/SKILL.md | wc -l");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(base::trim(*count), "62");
  auto head = workspace::dexec("head -2 /home/velk/.claude/skills/tessaren-setup-steps/SKILL.md");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*head, "---\nname: tessaren-setup-steps\n");
  auto left = workspace::dexec("ls -A ~/.cache/velk-tessaren; stat -c %a ~/.cache/velk-tessaren");
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, "700\n");

  // With the registry back the Linux package installs, and the pass only says so.
  auto reachable = workspace::dexec_root("rm -f /etc/velk-wiki-fail");
  ASSERT_TRUE(reachable) << reachable.error();
  auto marked = workspace::dexec("echo edited > ~/.claude/skills/tessaren-ui/SKILL.md");
  ASSERT_TRUE(marked) << marked.error();
  boost::asio::co_spawn(base::task_executor(), skills::run_keeper(timing, {}, base::system_clock()), boost::asio::use_future).get();
  EXPECT_NE(download_->env().log().find("[linux-skills] LINUX_LAYER=package (velk/tessaren-linux-bootstrap installed; "
                                        "velk/tessaren-windows-bootstrap removed: no) \n"),
            std::string::npos)
      << download_->env().log();
  auto kept = workspace::dexec("cat ~/.claude/skills/tessaren-ui/SKILL.md");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, "edited\n");

  // A script of the size a full set of long documents makes (about 659,000 characters), delivered
  // as the keeper does, against the same base64 text fed to one command on standard input.
  std::string script = "set -u\n";
  while (script.size() < 659'000) script += "# " + std::string(97, 'x') + "\n";
  script += "echo delivered\n";
  const auto commands = skills::delivery_commands(script);
  const auto in_pieces = std::chrono::steady_clock::now();
  std::string last;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto out = workspace::dexec_long(commands[i], i + 1 == commands.size() ? 90 : 20);
    ASSERT_TRUE(out) << i << ": " << out.error();
    last = *out;
  }
  const double pieces_s = seconds_since(in_pieces);
  EXPECT_EQ(last, "delivered\n");

  const auto at_once = std::chrono::steady_clock::now();
  auto once = workspace::program_runner().run_with_stdin(
      {"-d", std::string(workspace::kMachineName), "-u", "velk", "--", "bash", "-c", "base64 -d | bash 2>&1 | tail -3"},
      base::base64_encode(script), 90s);
  const double once_s = seconds_since(at_once);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(*once, "delivered\n");
  std::printf("[ figures  ] %zu-byte base64 script: %zu pieces through dexec_long %.2f s, one run_wsl_with_stdin "
              "%.2f s, ratio %.1f\n",
              base::base64_encode(script).size(), commands.size() - 2, pieces_s, once_s, pieces_s / once_s);
}

}  // namespace
}  // namespace td::setup
